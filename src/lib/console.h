// The operator's console: every progress line goes through one, so tests can capture stdout exactly.
#pragma once

#include <string>
#include <string_view>

namespace kelvor {

class Console {
 public:
  virtual ~Console() = default;
  // Writes text without ending the line and flushes it at once (progress labels end in ": ").
  void Print(std::string_view text) { Write(text); }
  // Writes text followed by LF, in one piece, and flushes.
  void PrintLine(std::string_view text = {});

 private:
  virtual void Write(std::string_view text) = 0;
};

// Standard output, flushed after every write.
class StdoutConsole final : public Console {
 private:
  void Write(std::string_view text) override;
};

// Everything printed is appended to *sink instead (tests, the fuzz target).
class StringConsole final : public Console {
 public:
  explicit StringConsole(std::string& sink) : sink_(sink) {}

 private:
  void Write(std::string_view text) override { sink_.append(text); }
  std::string& sink_;
};

// The process's standard output.
Console& ProcessConsole();

}  // namespace kelvor
