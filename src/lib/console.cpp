/*
 * Joins text and line feed into one string before the virtual Write, so a line reaches its console
 * in one call.
 */
#include "lib/console.h"

#include <cstdio>

namespace kelvor {

void Console::PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  Write(line);
}

void StdoutConsole::Write(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Console& ProcessConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace kelvor
