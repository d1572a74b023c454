// The free-space figure against reality: generated installations on a small tmpfs mounted for the test (as root;
// skipped with a message otherwise). The estimate of a rung is compared with what the file system itself counts
// as used once everything of the rung is staged (the moment its journal takes its name), and the program is run
// as a process on a tmpfs sized just above and below the figure.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "driver/free_space.h"
#include "driver/ladder.h"
#include "driver/updater.h"
#include "fault_file_system.h"
#include "lib/config_header.h"
#include "lib/console.h"
#include "lib/journal.h"
#include "lib/posix_file_system.h"
#include "lib/transaction.h"
#include "small_file_system.h"

namespace kelvor::test {
namespace {

namespace fs = std::filesystem;

bool Generate(const std::string& dir, const std::string& revision) {
  const ProcessResult gen = RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py",
                                        dir, "--size", "small", "--users", "3000", "--revision", revision},
                                       "/", 120);
  return gen.exitCode == 0;
}

ConfigHeader HeaderOf(const std::string& board) {
  ConfigHeader header;
  std::ifstream in(board + "/kelvor.dat", std::ios::binary);
  in.read(reinterpret_cast<char*>(header.bytes.data()), static_cast<std::streamsize>(header.bytes.size()));
  return header;
}

const Rung& FirstRung(const std::string& revision) {
  for (const Rung& rung : StandardLadder().rungs)
    if (Accepts(rung, revision)) return rung;
  throw std::runtime_error("no rung for " + revision);
}

// In the installation's directory, as the program runs.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// The estimate on the tmpfs (as `files` shows it): of the rung the installation is at (or of the whole run).
FileSystemRoom Estimate(const SmallFileSystem& tmp, const std::string& revision, bool wholeRun,
                        FileSystem& files = ProcessFileSystem(), bool keepUndo = true) {
  InDirectory here(tmp.Board());
  const ConfigHeader header = HeaderOf(tmp.Board());
  Transaction transaction(files);
  std::string out;
  StringConsole console(out);
  const Run run{header, transaction, files, console};
  FileSystemRoom found;
  struct stat st {};
  ::stat(tmp.Dir().c_str(), &st);
  if (wholeRun) {
    for (const RunRoom& r : RoomForRun(run, StandardLadder(), nullptr, keepUndo))
      if (r.room.device == st.st_dev) found = r.room;
  } else {
    const Undo undo(files);  // the run keeps one, as it does unless told not to
    for (const FileSystemRoom& room : RoomForRung(run, FirstRung(revision), nullptr, &undo))
      if (room.device == st.st_dev) found = room;
  }
  EXPECT_GT(found.bytes, 0u) << "no estimate on " << tmp.Dir() << " for " << revision;
  return found;
}

// What the file system counts as used once the rung's journal takes its name, everything of the rung staged.
class MeasuringFileSystem final : public FaultFileSystem {
 public:
  explicit MeasuringFileSystem(std::string dir) : dir_(std::move(dir)) {}
  int Rename(const std::string& from, const std::string& to) override {
    if (to == kJournalFileName) atCommit = UsedOn(dir_);
    return FaultFileSystem::Rename(from, to);
  }
  Used atCommit;

 private:
  std::string dir_;
};

// The revisions the tests start from: every rung of the ladder once.
const char* const kRevisions[] = {"1.10 A11", "1.12 A3",  "1.12 A19", "1.12 A37",
                                  "1.12 A39", "1.12 A40", "1.12 A44", "1.12 A46"};

#define NEED_TMPFS(tmp) \
  if (!(tmp).Mounted()) GTEST_SKIP() << "no tmpfs for the test: " << (tmp).Why()

// The rung the installation on the tmpfs is at, run in-process on `files`: what it printed, and what it staged
// beyond what the file system held before it.
struct Staged {
  int code = -1;
  std::string out;
  uint64_t bytes = 0, files = 0;
};

Staged StageFirstRung(const SmallFileSystem& tmp, const std::string& revision, MeasuringFileSystem& files) {
  const Used before = UsedOn(tmp.Dir());
  Transaction transaction(files);
  Rung rung = FirstRung(revision);
  const Ladder ladder{.rungs = {rung}};
  Staged staged;
  StringConsole console(staged.out);
  const char* argv[] = {"kelvor-upgrade"};
  {
    InDirectory here(tmp.Board());
    staged.code = RunUpdater(1, argv, ladder, files, console, transaction);
  }
  if (files.atCommit.files > before.files) {
    staged.bytes = files.atCommit.bytes - before.bytes;
    staged.files = files.atCommit.files - before.files;
  }
  return staged;
}

// The estimate of each rung is at least what the rung really stages, and not more than a few blocks a file above
// it (the superseded prompt copy of the theme rung, which is gone by the commit, included).
TEST(FreeSpaceTest, EstimateOfEachRungBoundsWhatItStages) {
  for (const char* revision : kRevisions) {
    SCOPED_TRACE(revision);
    SmallFileSystem tmp;
    NEED_TMPFS(tmp);
    ASSERT_TRUE(Generate(tmp.Board(), revision));
    const FileSystemRoom estimate = Estimate(tmp, revision, false);
    MeasuringFileSystem files(tmp.Dir());
    const Staged staged = StageFirstRung(tmp, revision, files);
    ASSERT_EQ(staged.code, 0) << staged.out;
    ASSERT_GT(staged.files, 0u) << staged.out;
    const uint64_t bytes = staged.bytes, inodes = staged.files;
    EXPECT_GE(estimate.bytes, bytes);
    EXPECT_GE(estimate.files, inodes);
    EXPECT_LE(estimate.bytes, bytes + estimate.blockSize * (2 * inodes + 4)) << "staged " << bytes;
    EXPECT_LE(estimate.files, inodes + inodes / 10 + 2) << "staged " << inodes;
  }
}

// The theme rung stages most theme files as second names of the old ones, which take no room; where it cannot,
// the estimate must count the whole copy: a kept theme's linked files become copies of their own, and a file system
// without hard links gets a copy of every theme file.
TEST(FreeSpaceTest, EstimateCountsThemeFilesThatCannotBeLinked) {
  const struct {
    const char* what;
    bool themeKept, linksRefused;
  } boards[] = {
      {"a kept theme holding an 8 MiB file", true, false},
      {"an 8 MiB theme file on a file system without hard links", false, true},
  };
  for (const auto& board : boards) {
    SCOPED_TRACE(board.what);
    SmallFileSystem tmp;
    NEED_TMPFS(tmp);
    ASSERT_TRUE(Generate(tmp.Board(), "1.12 A40"));
    ASSERT_TRUE(PutBigThemeFile(tmp.Board(), board.themeKept));
    MeasuringFileSystem files(tmp.Dir());
    if (board.linksRefused) files.RefuseLinks(EPERM);
    const FileSystemRoom estimate = Estimate(tmp, "1.12 A40", false, files);
    const Staged staged = StageFirstRung(tmp, "1.12 A40", files);
    ASSERT_EQ(staged.code, 0) << staged.out;
    ASSERT_GT(staged.bytes, uint64_t{8} << 20) << staged.out;
    EXPECT_GE(estimate.bytes, staged.bytes);
    EXPECT_GE(estimate.files, staged.files);
  }
}

struct Sizing {
  const char* what;
  bool wholeRun;        // the figure of the whole run (else of the next rung)
  double bytes, files;  // of the figure, left free
  bool stops;
};

// The program as a process on a tmpfs that leaves the check's figure plus a small margin free, or 10% less than
// it: above, the rung (or the whole run) goes through; below, the run stops before the rung with the space line and
// the installation is exactly as it was.
TEST(FreeSpaceTest, RunFitsAboveTheFigureAndStopsBelowIt) {
  const Sizing sizings[] = {
      {"the next rung's figure and a margin", false, 1.0, 1.0, false},
      {"the whole run's figure and a margin", true, 1.0, 1.0, false},
      {"10% fewer bytes than the next rung's figure", false, 0.9, 1.0, true},
      {"10% fewer files than the next rung's figure", false, 1.0, 0.9, true},
  };
  for (const char* revision : kRevisions) {
    for (const Sizing& sizing : sizings) {
      SCOPED_TRACE(std::string(revision) + ", " + sizing.what);
      SmallFileSystem tmp;
      NEED_TMPFS(tmp);
      ASSERT_TRUE(Generate(tmp.Board(), revision));
      const FileSystemRoom figure = Estimate(tmp, revision, sizing.wholeRun);
      const uint64_t margin = sizing.stops ? 0 : 1;
      ASSERT_TRUE(tmp.LeaveFree(static_cast<uint64_t>(figure.bytes * sizing.bytes) + margin * 16384,
                                static_cast<uint64_t>(figure.files * sizing.files) + margin * 4));
      const auto before = TreeOf(tmp.Dir());
      const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, tmp.Board(), 120);
      const std::string stamp(FirstRung(revision).stamp);
      if (!sizing.stops) {
        if (sizing.wholeRun) {
          EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
          EXPECT_EQ(HeaderOf(tmp.Board()).DataVersion(), std::string(kLatestRevision));
        } else {
          // That rung is committed; a later one may find too little room.
          EXPECT_NE(HeaderOf(tmp.Board()).DataVersion(), std::string(revision)) << run.out << run.err;
        }
        continue;
      }
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_NE(run.out.find("UPGRADE STOPPED: not enough free space on " + tmp.Dir() + " for the step to v" + stamp +
                             ": it needs "),
                std::string::npos)
          << run.out;
      if (sizing.files < 1) {
        EXPECT_NE(run.out.find("and " + std::to_string(figure.files) + " file"), std::string::npos) << run.out;
      }
      EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
      EXPECT_TRUE(TreeOf(tmp.Dir()) == before) << "the installation changed";
    }
  }
}

// The check names the file system that is too small for the next rung, and exits 1 without changing anything.
TEST(FreeSpaceTest, CheckReportsAFileSystemTooSmallForTheNextRung) {
  SmallFileSystem tmp;
  NEED_TMPFS(tmp);
  ASSERT_TRUE(Generate(tmp.Board(), "1.12 A19"));
  const FileSystemRoom figure = Estimate(tmp, "1.12 A19", true);
  ASSERT_TRUE(tmp.LeaveFree(figure.bytes / 2, figure.files * 2));
  const auto before = TreeOf(tmp.Dir());
  const ProcessResult check = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, tmp.Board(), 120);
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_NE(check.out.find("Free space on " + tmp.Dir() + ": the run needs " + HumanBytes(figure.bytes, Rounding::kUp) +
                           " and " + std::to_string(figure.files) + " files at most (the step to v"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(": a run would stop before that step"), std::string::npos) << check.out;
  EXPECT_TRUE(TreeOf(tmp.Dir()) == before);
}

// The data directory alone on a small file system of its own: the figure --check prints for that file system, as it
// rounds it, is room enough for the whole run there; with half of it the run stops at the free-space test of a step,
// never part-way through one.
TEST(FreeSpaceTest, CheckFigureForADataDirectoryOfItsOwnIsEnough) {
  for (const bool enough : {true, false}) {
    SCOPED_TRACE(enough ? "the figure" : "half of it");
    SmallFileSystem tmp;
    NEED_TMPFS(tmp);
    Board b("A11");
    ASSERT_TRUE(b.Generated()) << b.GeneratorOutput();
    const std::string data = tmp.Dir() + "/data";
    ASSERT_EQ(RunProcess({"cp", "-a", b / "data", data}, b.Root(), 60).exitCode, 0);
    fs::remove_all(b / "data");
    ASSERT_TRUE(SetTextField(b / "kelvor.dat", ConfigHeader::kDataPath, 80, data + "/"));
    const ProcessResult check = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, b.Root(), 120);
    const std::string said = "\nFree space on " + tmp.Dir() + ": the run needs ";
    const size_t at = check.out.find(said);
    ASSERT_NE(at, std::string::npos) << check.out;
    double value = 0;
    char unit[8] = {};
    unsigned long long files = 0;
    ASSERT_EQ(std::sscanf(check.out.c_str() + at + said.size(), "%lf %7s and %llu files", &value, unit, &files), 3);
    const double scale = std::string(unit) == "KiB" ? 1024.0 : std::string(unit) == "MiB" ? 1048576.0 : 1.0;
    const auto bytes = static_cast<uint64_t>(value * scale * (enough ? 1.0 : 0.5));
    ASSERT_TRUE(tmp.LeaveFree(bytes, files));
    const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, b.Root(), 120);
    if (enough) {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(HeaderOf(b.Root()).DataVersion(), std::string(kLatestRevision)) << run.out;
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_NE(run.out.find("UPGRADE STOPPED: not enough free space on " + tmp.Dir()), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("UNABLE TO"), std::string::npos) << run.out;
    }
  }
}

// The undo keeps the old files, so a board with room for the run without one can be short of room with it: the run
// stops before a step, says what the undo holds and names --no-undo; that run removes the undo and goes through.
TEST(FreeSpaceTest, RoomForTheRunWithoutTheUndoOnly) {
  SmallFileSystem tmp;
  NEED_TMPFS(tmp);
  ASSERT_TRUE(Generate(tmp.Board(), "1.10 A11"));
  const FileSystemRoom withUndo = Estimate(tmp, "1.10 A11", true);
  const FileSystemRoom withoutUndo = Estimate(tmp, "1.10 A11", true, ProcessFileSystem(), false);
  ASSERT_GT(withUndo.bytes, withoutUndo.bytes + 4 * 16384) << "the undo adds too little to tell";
  ASSERT_TRUE(tmp.LeaveFree(withoutUndo.bytes + 16384, withUndo.files + 4));

  const ProcessResult check = RunProcess({KELVOR_UPGRADE_BIN, "--check"}, tmp.Board(), 120);
  EXPECT_EQ(check.exitCode, 1) << check.out;
  EXPECT_NE(check.out.find(": a run would stop before that step. Without an undo area it needs " +
                           HumanBytes(withoutUndo.bytes) + ", which fits: kelvor-upgrade --no-undo runs so\n"),
            std::string::npos)
      << check.out;

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, tmp.Board(), 120);
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("UPGRADE STOPPED: not enough free space on " + tmp.Dir()), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" The undo area (kelvor.undo) holds "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" of old files: kelvor-upgrade --no-undo removes it and runs without one.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(HeaderOf(tmp.Board()).DataVersion(), "1.10 A11") << "no step was committed before the stop";

  const ProcessResult again = RunProcess({KELVOR_UPGRADE_BIN, "--no-undo"}, tmp.Board(), 120);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Removed the undo area of earlier runs ("), std::string::npos) << again.out;
  EXPECT_EQ(HeaderOf(tmp.Board()).DataVersion(), std::string(kLatestRevision));
  EXPECT_FALSE(fs::exists(tmp.Board() + "/kelvor.undo"));
  EXPECT_EQ(again.err, "");
}

TEST(FreeSpaceTest, HumanUnits) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},    {1, "1 byte"},          {1023, "1023 bytes"},    {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {12897484, "12.3 MiB"}, {1288490189, "1.2 GiB"}, {uint64_t{5} << 40, "5.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanBytes(bytes), text) << bytes;
  // A need is never shown smaller than it is (4.71 MiB is 4.8 MiB), what is free never larger.
  const std::tuple<uint64_t, Rounding, const char*> rounded[] = {
      {4938793, Rounding::kUp, "4.8 MiB"}, {4938793, Rounding::kDown, "4.7 MiB"},
      {4928307, Rounding::kUp, "4.7 MiB"}, {uint64_t{1} << 20, Rounding::kUp, "1.0 MiB"},
      {1048575, Rounding::kUp, "1.0 MiB"}, {1048575, Rounding::kDown, "1023.9 KiB"},
  };
  for (const auto& [bytes, rounding, text] : rounded) EXPECT_EQ(HumanBytes(bytes, rounding), text) << bytes;
}

}  // namespace
}  // namespace kelvor::test
