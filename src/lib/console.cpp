#include "lib/console.h"

#include <cstdio>

namespace kelvor {
namespace {
std::string* gSink = nullptr;

void Emit(std::string_view text) {
  if (gSink) {
    gSink->append(text);
    return;
  }
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

void Print(std::string_view text) { Emit(text); }

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  Emit(line);
}

ConsoleCapture::ConsoleCapture(std::string* sink) : previous_(gSink) { gSink = sink; }
ConsoleCapture::~ConsoleCapture() { gSink = previous_; }

}  // namespace kelvor
