#include "driver/lost_output.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/console.h"

namespace kelvor {

int EndOutput(StdoutConsole& console, bool answer, int exitCode) {
  const int error = console.Close();
  if (error == 0) return exitCode;
  std::string line = "kelvor-upgrade: cannot write standard output: " + std::string(std::strerror(error));
  line += answer ? "\n" : "; the run went on to its end, its output was lost\n";
  PrintErrorLine(line);
  return answer ? 1 : exitCode;
}

}  // namespace kelvor
