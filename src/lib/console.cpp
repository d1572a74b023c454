#include "lib/console.h"

#include <cerrno>
#include <cstdio>

namespace kelvor {

void Console::PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  Write(line);
}

void StdoutConsole::Failed(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

void StdoutConsole::Write(std::string_view text) {
  if (text.empty()) return;
  if (closed_) Failed(EBADF);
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

StdoutConsole& ProcessConsole() {
  static StdoutConsole console;
  return console;
}

}  // namespace kelvor
