// The daemon's log: one line per message on stderr, "vortcomd: <level>: <text>", from any thread.
// Messages above the level set are dropped.
#pragma once

#include <string>

#include "vortcomd/config.h"

namespace vortcomd {

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();
bool LogEnabled(LogLevel level);
void Log(LogLevel level, const std::string& text);

inline void LogError(const std::string& text) { Log(LogLevel::kError, text); }
inline void LogWarning(const std::string& text) { Log(LogLevel::kWarning, text); }
inline void LogInfo(const std::string& text) { Log(LogLevel::kInfo, text); }
inline void LogDebug(const std::string& text) { Log(LogLevel::kDebug, text); }

}  // namespace vortcomd
