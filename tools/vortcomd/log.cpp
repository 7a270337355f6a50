/*
 * Drops messages above one process-wide level and prints the rest to stderr; the level is atomic,
 * so a dropped message costs no lock, and the mutex keeps each line and its flush together.
 */
#include "vortcomd/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vortcomd {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
std::mutex g_mutex;
}  // namespace

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }
LogLevel GetLogLevel() { return static_cast<LogLevel>(g_level.load()); }
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void Log(LogLevel level, const std::string& text) {
  if (!LogEnabled(level)) return;
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "vortcomd: %s: %s\n", ToString(level), text.c_str());
  std::fflush(stderr);
}

}  // namespace vortcomd
