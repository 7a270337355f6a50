// Text for people and scripts, shared by the daemon and the tools: NTSTATUS names, JSON strings and
// a small JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nt/types.h"

namespace vortcomd {

// "STATUS_ACCESS_DENIED", or the value in hex for a status without a name here.
std::string StatusText(NTSTATUS status);

// Text as it can stand between double quotes, in a table or in JSON.
std::string Quoted(const std::string& text);

// A small JSON writer: values are appended in order, commas are placed for the caller.
class Json {
 public:
  Json& Open(const char* key = nullptr) { return Begin(key, '{'); }
  Json& OpenArray(const char* key = nullptr) { return Begin(key, '['); }
  Json& Close() {
    const char c = stack_.back() == '{' ? '}' : ']';
    stack_.pop_back();
    text_ += c;
    first_ = false;
    return *this;
  }
  Json& Str(const char* key, const std::string& value) { return Raw(key, Quoted(value)); }
  Json& Num(const char* key, uint64_t value) { return Raw(key, std::to_string(value)); }
  Json& Int(const char* key, int64_t value) { return Raw(key, std::to_string(value)); }
  Json& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  Json& Null(const char* key) { return Raw(key, "null"); }
  Json& Words(const char* key, const std::vector<std::string>& words) {
    OpenArray(key);
    for (const std::string& w : words) Str(nullptr, w);
    return Close();
  }
  const std::string& text() const { return text_; }

 private:
  Json& Begin(const char* key, char c) {
    Key(key);
    text_ += c;
    stack_.push_back(c);
    first_ = true;
    return *this;
  }
  Json& Raw(const char* key, const std::string& value) {
    Key(key);
    text_ += value;
    first_ = false;
    return *this;
  }
  void Key(const char* key) {
    if (!first_) text_ += ',';
    if (key != nullptr) text_ += Quoted(key) + ":";
  }
  std::string text_;
  std::string stack_;
  bool first_ = true;
};

}  // namespace vortcomd
