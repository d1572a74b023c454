#include "lib/console.h"

#include <unistd.h>
#include <cerrno>

#include <cstdio>
#include <string>

#include "lib/text.h"

namespace kelvor {

void Console::PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  Write(line);
}

void StdoutConsole::Failed(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

void StdoutConsole::Write(std::string_view given) {
  if (given.empty()) return;
  if (closed_) Failed(EBADF);
  if (terminal_ < 0) terminal_ = ::isatty(1) == 1 ? 1 : 0;
  std::string escaped;
  if (terminal_ == 1) escaped = EscapeControlBytes(given, true);
  const std::string_view text = terminal_ == 1 ? std::string_view(escaped) : given;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) Failed(errno);
  errno = 0;
  if (std::fflush(stdout) != 0) Failed(errno);
}

int StdoutConsole::Close() {
  errno = 0;
  if (std::fclose(stdout) != 0) Failed(errno);
  return error_;
}

void PrintErrorLine(std::string_view line) {
  std::fflush(stdout);
  const std::string escaped = EscapeControlBytes(line, true);
  std::fwrite(escaped.data(), 1, escaped.size(), stderr);
  std::fflush(stderr);
}

StdoutConsole& ProcessConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace kelvor
