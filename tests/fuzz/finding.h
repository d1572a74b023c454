// Ends the fuzz run on a finding that no sanitizer sees (a path outside the board, a leaked descriptor, an exit
// code the program does not have): prints what was found and the run's output so far on stderr, goes back to the
// directory the fuzzer started in and aborts; libFuzzer then prints the stack and saves the input.
#pragma once

#include <string>

namespace kvfuzz {

// The run's captured output and the fuzzer's starting directory, for Finding.
void SetFindingContext(const std::string* output, const std::string& startDir);

[[noreturn]] void Finding(const std::string& what);

}  // namespace kvfuzz
