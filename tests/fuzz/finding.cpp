/*
 * Keeps a pointer to the run's output and a copy of the starting directory, so that Finding can
 * report the one and return to the other before it aborts.
 */
#include "finding.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvfuzz {
namespace {

// Borrowed: the string must stay alive until another pointer or nullptr is set.
const std::string* runOutput = nullptr;
std::string startDirectory;

}  // namespace

void SetFindingContext(const std::string* output, const std::string& startDir) {
  runOutput = output;
  startDirectory = startDir;
}

void Finding(const std::string& what) {
  std::fprintf(stderr, "\n==kvfuzz== FINDING: %s\n", what.c_str());
  if (runOutput)
    std::fprintf(stderr, "==kvfuzz== output of the run so far:\n%s\n==kvfuzz== end of output\n", runOutput->c_str());
  if (!startDirectory.empty() && ::chdir(startDirectory.c_str()) != 0)
    std::fprintf(stderr, "==kvfuzz== cannot return to %s\n", startDirectory.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kvfuzz
