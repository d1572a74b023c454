// The committed manifest stays on disk between commits, and each commit copies it into the next: a byte changed in
// it after its commit, anywhere, stops the next rung before its journal, whether that rung only adds entries or
// also rewrites one an earlier rung committed; one cut short, so that an entry cannot be read back, stops it too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/file_copy.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/record_io.h"
#include "lib/undo.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

constexpr const char* kManifest = "kelvor.undo/manifest";

// Flips one bit of the byte at `at` of the file, in place: what another program's write would leave.
void FlipByte(const std::string& path, long at) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
  const int c = std::fgetc(f);
  ASSERT_NE(c, EOF);
  ASSERT_EQ(std::fseek(f, at, SEEK_SET), 0);
  std::fputc(c ^ 0x01, f);
  std::fclose(f);
}

long SizeOfFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(CommittedUndoManifest, AByteChangedAfterItsCommitStopsTheNextRung) {
  struct Case {
    const char* what;
    bool rewrites;     // the next rung replaces the file the first one moved: its entry is rewritten
    double fraction;   // where the changed byte lies among the committed bytes
    bool cut = false;  // the file is cut short there instead, so the entries behind cannot be read back
  };
  const std::vector<Case> cases = {
      {"adds entries, change near the front", false, 0.05},     {"adds entries, change near the end", false, 0.95},
      {"rewrites an entry, change near the front", true, 0.05}, {"rewrites an entry, change near the end", true, 0.95},
      {"rewrites an entry, cut short", true, 0.5, true},        {"unchanged", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    PosixFileSystem files;
    WriteText("old/a.txt", "old bytes");
    WriteText("b.txt", "b before");
    ASSERT_EQ(::mkdir("new", 0755), 0);
    Undo undo(files);
    ASSERT_EQ(undo.Load("1.10 A11"), UndoState::kNone);
    {
      Transaction t(files);
      FileStatus linked;
      ASSERT_TRUE(LinkFileAsCopy(files, "old/a.txt", "new/a.txt.kvtmp", "new/a.txt", &linked));
      t.ReplaceBySecondName("new/a.txt.kvtmp", "new/a.txt");
      t.GaveSecondName("old/a.txt", "new/a.txt.kvtmp", "new/a.txt", linked);
      t.Erase("old/a.txt");
      ASSERT_EQ(StageWholeFile(t, "b.txt", "b after"), kFileOk);
      ASSERT_EQ(undo.Keep(t), kFileOk);
      ASSERT_EQ(t.Commit("kelvor.jnl"), kFileOk);
      undo.Committed();
    }
    // The committed bytes are all but the trailer's two counts and the checksum after them.
    const long committed = SizeOfFile(kManifest) - 16;
    ASSERT_GT(committed, 0);
    if (c.cut) {
      ASSERT_EQ(::truncate(kManifest, static_cast<off_t>(committed * c.fraction)), 0);
    } else if (c.fraction >= 0) {
      FlipByte(kManifest, static_cast<long>(committed * c.fraction));
    }

    Transaction t(files);
    ASSERT_EQ(StageWholeFile(t, c.rewrites ? "new/a.txt" : "c.txt", "next rung"), kFileOk);
    ClearFileFailure();
    const uint16_t kept = undo.Keep(t);
    if (c.fraction < 0) {
      EXPECT_EQ(kept, kFileOk);
      ASSERT_EQ(t.Commit("kelvor.jnl"), kFileOk);
      undo.Committed();
      continue;
    }
    EXPECT_NE(kept, kFileOk);
    EXPECT_EQ(LastFileFailure().path, kManifest);
    EXPECT_EQ(LastFileFailure().reason,
              c.cut ? "an entry this run committed could not be read back" : "it changed after this run committed it");
    undo.Withdraw(t);
  }
}

}  // namespace
}  // namespace kelvor::test
