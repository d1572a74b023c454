// A file a rung moves (its new name a second name of it, its old name erased) is kept by its new name, with no name
// of the undo's. A later rung that replaces the new name keeps the file under a name of the undo's after all; one that
// is not committed leaves the entry as it was. Either way the restore gives the file back its name and its inode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/restore.h"
#include "lib/file_copy.h"
#include "lib/file_errors.h"
#include "lib/record_io.h"
#include "lib/undo.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const UndoEntry* EntryFor(const Undo& undo, const std::string& path) {
  for (const UndoEntry& e : undo.Manifest().entries)
    if (e.path == path) return &e;
  return nullptr;
}

// One rung: the undo keeps what `stage` staged, then the rung commits.
template <typename Stage>
void CommitRung(PosixFileSystem& files, Undo& undo, Stage stage) {
  Transaction t(files);
  stage(t);
  ASSERT_EQ(undo.Keep(t), kFileOk);
  ASSERT_EQ(t.Commit("kelvor.jnl"), kFileOk);
  undo.Committed();
}

TEST(UndoOfAMovedFile, IsKeptByItsNewNameUntilALaterRungReplacesIt) {
  TempDir dir;
  PosixFileSystem files;
  WriteText("old/a.txt", "old bytes");
  ASSERT_EQ(::mkdir("new", 0755), 0);
  const ino_t inode = InodeOf("old/a.txt");
  Undo undo(files);
  ASSERT_EQ(undo.Load("1.10 A11"), UndoState::kNone);

  CommitRung(files, undo, [&](Transaction& t) {
    FileStatus linked;
    ASSERT_TRUE(LinkFileAsCopy(files, "old/a.txt", "new/a.txt.kvtmp", "new/a.txt", &linked));
    t.ReplaceBySecondName("new/a.txt.kvtmp", "new/a.txt");
    t.GaveSecondName("old/a.txt", "new/a.txt.kvtmp", "new/a.txt", linked);
    t.Erase("old/a.txt");
  });
  const UndoEntry* moved = EntryFor(undo, "old/a.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->kind, UndoEntry::kMoved);
  EXPECT_EQ(moved->undoName, "new/a.txt");
  EXPECT_EQ(SizeOf(files, undo.Manifest()).bytes, 0u);  // the new name holds it

  // A rung that replaces the new name but is not committed: the entry stays as the last commit left it.
  {
    Transaction t(files);
    ASSERT_EQ(StageWholeFile(t, "new/a.txt", "not committed"), kFileOk);
    ASSERT_EQ(undo.Keep(t), kFileOk);
    undo.Withdraw(t);
  }
  ASSERT_EQ(EntryFor(undo, "old/a.txt")->kind, UndoEntry::kMoved);

  CommitRung(files, undo, [&](Transaction& t) { ASSERT_EQ(StageWholeFile(t, "new/a.txt", "new bytes"), kFileOk); });
  const UndoEntry* kept = EntryFor(undo, "old/a.txt");
  ASSERT_EQ(kept->kind, UndoEntry::kKept);
  EXPECT_EQ(InodeOf(kept->undoName), inode);
  EXPECT_EQ(SizeOf(files, undo.Manifest()).bytes, 9u);
  UndoManifest written;
  ASSERT_EQ(ReadUndoManifest(files, written), UndoState::kPresent);
  ASSERT_EQ(written.entries.size(), undo.Manifest().entries.size());

  Transaction t(files);
  Restore restore(files, written, {}, false);
  restore.Test();
  ASSERT_FALSE(restore.Findings().Refuses(false));
  ASSERT_EQ(restore.Stage(t), kFileOk);
  ASSERT_EQ(t.Commit(kRestoreJournal), kFileOk);
  ASSERT_EQ(restore.Finish(), kFileOk);
  EXPECT_EQ(ReadText("old/a.txt"), "old bytes");
  EXPECT_EQ(InodeOf("old/a.txt"), inode);
  EXPECT_FALSE(Exists("new/a.txt"));
  EXPECT_FALSE(Exists("kelvor.undo"));
}

// The transaction's record of a second name stands only while that name holds the old file: anything else staged,
// placed or written under it ends the record, so that the undo never takes a new file for the old one.
TEST(UndoOfAMovedFile, SecondNameRecordEndsWhenTheNameHoldsAnotherFile) {
  const std::vector<std::pair<const char*, std::function<void(Transaction&)>>> cases = {
      {"nothing else", [](Transaction&) {}},
      {"bytes written into it", [](Transaction& t) { t.MustBeDurable("new/a.txt.kvtmp"); }},
      {"the name claimed for a new file", [](Transaction& t) { t.ClaimStagedName("new/a.txt.kvtmp"); }},
      {"another file staged for the target",
       [](Transaction& t) {
         WriteText("new/a.txt.other", "other");
         t.Replace("new/a.txt.other", "new/a.txt", true);
       }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    PosixFileSystem files;
    WriteText("old/a.txt", "old bytes");
    ASSERT_EQ(::mkdir("new", 0755), 0);
    Transaction t(files);
    FileStatus linked;
    ASSERT_TRUE(LinkFileAsCopy(files, "old/a.txt", "new/a.txt.kvtmp", "new/a.txt", &linked));
    t.ReplaceBySecondName("new/a.txt.kvtmp", "new/a.txt");
    t.GaveSecondName("old/a.txt", "new/a.txt.kvtmp", "new/a.txt", linked);
    change(t);
    EXPECT_EQ(t.SecondNameOf("old/a.txt") != nullptr, std::string(what) == "nothing else");
    t.Discard();
  }
}

}  // namespace
}  // namespace kelvor::test
