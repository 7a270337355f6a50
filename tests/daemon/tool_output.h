// What a tool's parts printed into a temporary file, as text.
#pragma once

#include <cstdio>
#include <string>

namespace daemon_test {

// Reads `f` from its start and closes it.
inline std::string Slurp(std::FILE* f) {
  std::string text;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

}  // namespace daemon_test
