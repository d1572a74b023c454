// What `kelvor-upgrade --check` says a run would do, read from its summary line, and whether the run then did it.
//
// The summary ends in one verdict: the run goes through, does not start, stops at a step (on a file, or on none the
// check can name), or stops before a step for want of free space. What the run did is read from the process: its
// exit code, kelvor.dat's revision before and afterwards, the file of its stderr line and its no-room line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "damaged_board.h"
#include "driver/ladder.h"
#include "lib/bytes.h"
#include "lib/paths.h"

namespace kelvor::test {

struct CheckVerdict {
  enum class Kind { kUnknown, kThrough, kNotStart, kStopAt, kNoRoom };
  Kind kind = Kind::kUnknown;
  std::string from, to;    // the step, as kelvor.dat stores revisions ("1.12 A40")
  std::string file;        // kStopAt: the file it stops on, absolute; empty when the check names none
  std::string fileSystem;  // kNoRoom: the file system that is too small
  std::string text;        // the verdict as printed, or what stood there
};

inline void PrintTo(CheckVerdict::Kind kind, std::ostream* os) {
  static const char* const names[] = {"no verdict", "through", "not start", "stop at a step", "no room"};
  *os << names[static_cast<int>(kind)];
}

// A path as absolute and plain: relative ones are taken from the installation root, "." and ".." and trailing
// slashes dropped; a staged name (".kvtmp", ".kvcopy") is the file it becomes.
inline std::string PlainPath(std::string path, const std::string& root) {
  if (path.empty()) return path;
  if (path[0] != '/') path = root + "/" + path;
  path = std::filesystem::path(path).lexically_normal().string();
  path = WithoutTrailingSlashes(path);
  for (const std::string staged : {".kvtmp", ".kvcopy"})
    if (path.size() > staged.size() && path.compare(path.size() - staged.size(), staged.size(), staged) == 0)
      path.resize(path.size() - staged.size());
  return path;
}

inline bool StartsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }
inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The verdict of the check's stdout; `root` is the installation root it ran in.
inline CheckVerdict ParseVerdict(const std::string& out, const std::string& root) {
  CheckVerdict v;
  const std::string head = "Check: ", tail = " Nothing was changed.";
  std::string line;
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string l = out.substr(start, end - start);
    if (StartsWith(l, head) && EndsWith(l, tail)) line = l;
  }
  const size_t counts = line.find(", ");
  const size_t at = counts == std::string::npos ? counts : line.find(". ", counts);
  if (at == std::string::npos) {
    v.text = "(no summary line)";
    return v;
  }
  v.text = line.substr(at + 2, line.size() - tail.size() - at - 2);
  const std::string& t = v.text;
  const std::string stopAt = "A run would stop at the step v", stopBefore = "A run would stop before the step v";
  const std::string errorsFirst = ": correct the errors first.", correctFirst = ". Correct the errors first.";
  const std::string arrow = " -> v", on = " on ", noRoom = ": not enough free space on ";
  if (t == "A run would go through.") {
    v.kind = CheckVerdict::Kind::kThrough;
  } else if (t == "A run would not start" + errorsFirst) {
    v.kind = CheckVerdict::Kind::kNotStart;
  } else if (StartsWith(t, stopAt) && EndsWith(t, errorsFirst)) {
    const std::string rest = t.substr(stopAt.size(), t.size() - stopAt.size() - errorsFirst.size());
    const size_t to = rest.find(arrow);
    if (to != std::string::npos) {
      v.kind = CheckVerdict::Kind::kStopAt;
      v.from = rest.substr(0, to);
      v.to = rest.substr(to + arrow.size());
      if (const size_t file = v.to.find(on); file != std::string::npos) {
        v.file = PlainPath(v.to.substr(file + on.size()), root);
        v.to.resize(file);
      }
    }
  } else if (StartsWith(t, stopBefore) && EndsWith(t, correctFirst)) {
    const std::string rest = t.substr(stopBefore.size(), t.size() - stopBefore.size() - correctFirst.size());
    const size_t to = rest.find(arrow);
    const size_t room = to == std::string::npos ? to : rest.find(noRoom, to);
    if (room != std::string::npos) {
      v.kind = CheckVerdict::Kind::kNoRoom;
      v.from = rest.substr(0, to);
      v.to = rest.substr(to + arrow.size(), room - to - arrow.size());
      v.fileSystem = rest.substr(room + noRoom.size());
    }
  }
  return v;
}

// kelvor.dat's revision in the installation at `root`; empty when it is no regular file or too short.
inline std::string RevisionAt(const std::string& root) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root + "/kelvor.dat", ec)) return {};  // a FIFO would block the open
  std::ifstream in(root + "/kelvor.dat", std::ios::binary);
  Bytes data(9);
  if (!in.read(reinterpret_cast<char*>(data.data()), 9)) return {};
  return GetStr(data.data(), 8);
}

// The file of the run's stderr line "kelvor-upgrade: cannot <operation> <path>: <reason>", plain; empty when it
// printed none.
inline std::string FileOnStderr(const std::string& err, const std::string& root) {
  const std::string head = "kelvor-upgrade: cannot ";
  if (!StartsWith(err, head)) return {};
  const size_t path = err.find(" /", head.size() - 1);
  const size_t reason = path == std::string::npos ? path : err.find(": ", path);
  if (reason == std::string::npos) return {};
  return PlainPath(err.substr(path + 1, reason - path - 1), root);
}

// --check run on an installation, then the run itself.
struct CheckThenRun {
  CheckVerdict verdict;
  ProcessResult check, run;
  std::string root, before, after;  // kelvor.dat's revision before the run and after it

  void Ran(ProcessResult result) {
    run = std::move(result);
    after = RevisionAt(root);
  }

  // Whether the run did what the verdict said; when not, what each said.
  ::testing::AssertionResult Agree() const {
    const std::string file = FileOnStderr(run.err, root);
    bool agree = false;
    switch (verdict.kind) {
      case CheckVerdict::Kind::kUnknown:
        break;
      case CheckVerdict::Kind::kThrough:
        agree = run.exitCode == 0 && after == kLatestRevision;
        break;
      case CheckVerdict::Kind::kNotStart:
        agree = run.exitCode != 0 && after == before;
        break;
      case CheckVerdict::Kind::kStopAt:
        agree = after == verdict.from && (verdict.file.empty() || file.empty() || file == verdict.file);
        break;
      case CheckVerdict::Kind::kNoRoom:
        agree = after == verdict.from &&
                run.out.find("not enough free space on " + verdict.fileSystem + " ") != std::string::npos;
        break;
    }
    if (agree) return ::testing::AssertionSuccess();
    std::string said = "the check said \"" + verdict.text + "\"";
    if (verdict.kind == CheckVerdict::Kind::kUnknown) said += ", which is none of the verdicts";
    said += "; the run exited " + std::to_string(run.exitCode) + " at v" + after + " (it started at v" + before + ")";
    if (!file.empty()) said += ", stopping on " + file;
    if (run.out.find("not enough free space on ") != std::string::npos) said += ", with too little free space";
    return ::testing::AssertionFailure() << said << "\ncheck's stdout:\n"
                                         << check.out << "run's stdout:\n"
                                         << run.out << "run's stderr:\n"
                                         << run.err;
  }
};

// Runs `kelvor-upgrade --check` in the installation at `root` (within `timeoutSeconds`); the run is to follow.
inline CheckThenRun CheckFirst(const std::string& root, int timeoutSeconds) {
  CheckThenRun r;
  r.root = PlainPath(root, "/");
  r.check = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, root, timeoutSeconds);
  r.verdict = ParseVerdict(r.check.out, r.root);
  r.before = RevisionAt(root);
  return r;
}

// The check, then the run, in the installation at `root`.
inline CheckThenRun CheckAndRun(const std::string& root, int timeoutSeconds) {
  CheckThenRun r = CheckFirst(root, timeoutSeconds);
  r.Ran(RunProcess({KELVOR_UPGRADE_BIN}, root, timeoutSeconds));
  return r;
}

}  // namespace kelvor::test
