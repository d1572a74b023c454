#include "driver/lost_output.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kelvor {

int EndOutput(StdoutConsole& console, bool answer, int exitCode) {
  const int error = console.Close();
  if (error == 0) return exitCode;
  std::string line = "kelvor-upgrade: cannot write standard output: " + std::string(std::strerror(error));
  line += answer ? "\n" : "; the run went on to its end, its output was lost\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return answer ? 1 : exitCode;
}

}  // namespace kelvor
