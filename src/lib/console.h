// The operator's console: every progress line goes through here, so tests can capture stdout exactly.
#pragma once

#include <string>
#include <string_view>

namespace kelvor {

// Writes text without ending the line and flushes it at once (progress labels end in ": ").
void Print(std::string_view text);
// Writes text followed by LF and flushes.
void PrintLine(std::string_view text = {});

// While a capture is active, everything printed goes into *sink instead of stdout.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(std::string* sink);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

 private:
  std::string* previous_;
};

}  // namespace kelvor
