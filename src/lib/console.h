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

// Standard output, flushed after every write. A write that fails does not stop the program: the error is kept for
// the end, when the program says what it lost. On a terminal, control bytes a line took from a data file are
// written escaped (EscapeControlBytes, lib/text.h); into a pipe or a file every byte goes as it is.
class StdoutConsole final : public Console {
 public:
  // Standard output was closed when the program started (the caller's ">&-"): what is written to it is lost.
  void StartedClosed() { closed_ = true; }
  // Flushes and closes standard output; nothing may be printed on it afterwards. The errno of the first write, flush
  // or close that failed (EBADF for a write to a stdout closed at the start), 0 when all of the output was written.
  int Close();

 private:
  void Write(std::string_view text) override;
  void Failed(int error);
  bool closed_ = false;
  int error_ = 0;
  int terminal_ = -1;  // whether standard output is a terminal: -1 not yet asked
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
StdoutConsole& ProcessConsole();

// One line on standard error (`line` ends with its LF), after what standard output holds so far: the program's own
// words about a stop or a refusal. Its control bytes are written escaped always, whatever stderr is.
void PrintErrorLine(std::string_view line);

}  // namespace kelvor
