// What a conversion returns to the driver: success, failure (the rung decides whether that counts), or a fatal end
// of the run with the exit code the process ends with. The driver ends the process; a conversion never does.
#pragma once

namespace kelvor {

class Outcome {
 public:
  static constexpr Outcome Success() { return Outcome(Kind::kSuccess, 0); }
  static constexpr Outcome Failure() { return Outcome(Kind::kFailure, 0); }
  static constexpr Outcome Fatal(int exitCode) { return Outcome(Kind::kFatal, exitCode); }
  static constexpr Outcome SuccessIf(bool ok) { return ok ? Success() : Failure(); }

  constexpr bool Succeeded() const { return kind_ == Kind::kSuccess; }
  constexpr bool IsFatal() const { return kind_ == Kind::kFatal; }
  // The exit code of a fatal outcome.
  constexpr int ExitCode() const { return exitCode_; }

  friend constexpr bool operator==(const Outcome&, const Outcome&) = default;

 private:
  enum class Kind { kSuccess, kFailure, kFatal };
  constexpr Outcome(Kind kind, int exitCode) : kind_(kind), exitCode_(exitCode) {}
  Kind kind_;
  int exitCode_;
};

}  // namespace kelvor
