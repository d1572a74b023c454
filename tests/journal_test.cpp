#include "lib/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/bytes.h"
#include "lib/file_errors.h"
#include "power_cut_file_system.h"
#include "test_support.h"

namespace kelvor {
namespace {

constexpr char kJournal[] = "kelvor.jnl";
constexpr char kConfig[] = "kelvor.dat";

// What a tree holds: each path below the current directory with its bytes ("<dir>" for a directory).
using Tree = std::map<std::string, std::string>;

Tree TreeHere() {
  Tree tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(".")) {
    const std::string name = std::filesystem::relative(e.path(), ".").string();
    tree[name] = e.is_directory() ? "<dir>" : test::ReadText(name);
  }
  return tree;
}

void WriteJournal(const std::string& bytes) { test::WriteText(kJournal, bytes); }

// An installation for every operation kind: a staged file beside its target, a file to erase, an empty directory
// to remove and a configuration record whose stamp is written in place (as runs before the staged stamp did).
void EveryKindSetup() {
  test::WriteText("users.dat", "old users");
  test::WriteText("users.new", "new users");
  test::WriteText("gone.dat", "erased");
  std::filesystem::create_directories("themes/old");
  test::WriteText(kConfig, "1.12 A46 and the rest of the record");
}

const std::vector<StagedOp> kEveryKind = {
    {StagedOp::kReplace, "users.new", "users.dat", 0, {}},
    {StagedOp::kErase, "gone.dat", {}, 0, {}},
    {StagedOp::kRemoveDir, "themes/old/", {}, 0, {}},
    {StagedOp::kWriteAt, kConfig, {}, 0, "1.12 A47"},
};

// The identity of a step that replaces kelvor.dat: the record before it and the staged one it leaves.
constexpr char kConfigBefore[] = "1.12 A46 record";
constexpr char kConfigAfter[] = "1.12 A47 record, longer";
const JournalIdentity kStep{"1.12 A46", "1.12 A47", ChecksumOf(kConfigBefore), ChecksumOf(kConfigAfter)};

void StampStepSetup() {
  test::WriteText(kConfig, kConfigBefore);
  test::WriteText("kelvor.dat.kvtmp", kConfigAfter);
}

const std::vector<StagedOp> kStampStep = {{StagedOp::kReplace, "kelvor.dat.kvtmp", kConfig, 0, {}}};

// The byte layout of a journal, field by field, as the updater of every revision reads it.
TEST(Journal, BytesAreLaidOutFieldByField) {
  auto u32 = [](uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
  };
  auto u64 = [](uint64_t v) {
    uint8_t b[8];
    PutU64(b, v);
    return std::string(reinterpret_cast<const char*>(b), 8);
  };
  auto blob = [&](const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; };
  const std::vector<StagedOp> ops = {{StagedOp::kReplace, "a.new", "a.dat", 0, {}},
                                     {StagedOp::kWriteAt, kConfig, {}, 3, "A47"}};
  const std::string opBytes = u32(2) + '\x01' + blob("a.new") + blob("a.dat") + u32(0) + blob("") + '\x04' +
                              blob(kConfig) + blob("") + u32(3) + blob("A47");
  const std::string v1 = "KVJ1" + opBytes;
  const std::string v2 = "KVJ2" + blob("1.12 A46") + blob("1.12 A47") + u64(7) + u64(9) + opBytes;
  EXPECT_EQ(EncodeJournal(ops, std::nullopt), v1 + u64(ChecksumOf(v1)));
  EXPECT_EQ(EncodeJournal(ops, JournalIdentity{"1.12 A46", "1.12 A47", 7, 9}), v2 + u64(ChecksumOf(v2)));

  std::vector<StagedOp> decoded;
  std::optional<JournalIdentity> identity;
  ASSERT_TRUE(DecodeJournal(v2 + u64(ChecksumOf(v2)), decoded, identity));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1].kind, StagedOp::kWriteAt);
  EXPECT_EQ(decoded[1].path, kConfig);
  EXPECT_EQ(decoded[1].offset, 3u);
  EXPECT_EQ(decoded[1].bytes, "A47");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->to, "1.12 A47");
  EXPECT_EQ(identity->toSum, 9u);
}

// The journal a commit writes, made piece after piece, is byte for byte the encoded one, whether a piece holds one
// operation, ends inside the identity or holds them all, and whether there are any operations at all.
TEST(Journal, WrittenInPiecesIsTheEncodedJournal) {
  test::TempDir dir;
  std::vector<StagedOp> many;
  for (int i = 0; i < 300; ++i)
    many.push_back({i % 3 == 0 ? StagedOp::kErase : StagedOp::kReplace,
                    "themes/blue/text/file" + std::to_string(i),
                    i % 3 == 0 ? "" : "themes/blue/text/file" + std::to_string(i) + ".kvtmp",
                    0,
                    {}});
  many.push_back(kEveryKind.back());
  for (const auto& ops : {std::vector<StagedOp>{}, kEveryKind, many})
    for (const std::optional<JournalIdentity>& identity : {std::optional<JournalIdentity>{}, std::optional(kStep)})
      for (const size_t piece : {size_t{1}, size_t{20}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(std::to_string(ops.size()) + " operations, pieces of " + std::to_string(piece));
        ASSERT_EQ(kelvor::WriteJournal(ProcessFileSystem(), kJournal, ops, identity, piece), kFileOk);
        EXPECT_EQ(test::ReadText(kJournal), EncodeJournal(ops, identity));
      }
}

// A journal cut short at any byte, or with any single bit flipped, was never complete: it is removed and nothing of
// it is applied, whatever it would have named.
TEST(Journal, EveryCutAndEveryFlippedBitIsTorn) {
  struct Complete {
    const char* name;
    std::string bytes;
  };
  const Complete journals[] = {
      {"KVJ1, every kind", EncodeJournal(kEveryKind, std::nullopt)},
      {"KVJ2, every kind", EncodeJournal(kEveryKind, kStep)},
      {"KVJ2, no operation", EncodeJournal({}, kStep)},
  };
  test::TempDir dir;
  EveryKindSetup();
  const Tree before = TreeHere();
  for (const auto& [name, bytes] : journals) {
    SCOPED_TRACE(name);
    std::vector<std::string> torn;
    for (size_t size = 0; size < bytes.size(); ++size) torn.push_back(bytes.substr(0, size));
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
      std::string flipped = bytes;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      torn.push_back(flipped);
    }
    for (const std::string& journal : torn) {
      WriteJournal(journal);
      std::vector<StagedOp> ops;
      std::optional<JournalIdentity> identity;
      ASSERT_FALSE(DecodeJournal(journal, ops, identity)) << "journal of " << journal.size() << " bytes";
      ASSERT_EQ(RecoverJournal(ProcessFileSystem(), kJournal, kConfig, nullptr), Recovery::kNothing);
      ASSERT_EQ(TreeHere(), before) << "journal of " << journal.size() << " bytes";
    }
  }
}

// Every operation is idempotent: a recovery applies the whole journal again after a run that stopped after any of
// its operations, and the installation ends as one application leaves it.
TEST(Journal, ApplyingAgainGivesOneResult) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<StagedOp> ops;
    std::optional<JournalIdentity> identity;
  };
  const Case cases[] = {
      {"replace", EveryKindSetup, {kEveryKind[0]}, std::nullopt},
      {"erase", EveryKindSetup, {kEveryKind[1]}, std::nullopt},
      {"erase of a missing file", [] {}, {kEveryKind[1]}, std::nullopt},
      {"remove directory", EveryKindSetup, {kEveryKind[2]}, std::nullopt},
      {"write at, the old stamp in place", EveryKindSetup, {kEveryKind[3]}, std::nullopt},
      {"every kind in one journal", EveryKindSetup, kEveryKind, std::nullopt},
      // kelvor.dat matches the identity's "before" until its stamp is written and its "after" from then on.
      {"every kind, with an identity", EveryKindSetup, kEveryKind,
       JournalIdentity{"1.12 A46", "1.12 A47", ChecksumOf("1.12 A46 and the rest of the record"),
                       ChecksumOf("1.12 A47 and the rest of the record")}},
      {"the staged stamp, with an identity", StampStepSetup, kStampStep, kStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree once;
    {
      test::TempDir dir;
      c.setup();
      ASSERT_EQ(ApplyOps(ProcessFileSystem(), c.ops), kFileOk);
      once = TreeHere();
      ASSERT_EQ(ApplyOps(ProcessFileSystem(), c.ops), kFileOk);
      EXPECT_EQ(TreeHere(), once) << "applied twice";
    }
    for (size_t applied = 0; applied <= c.ops.size(); ++applied) {
      SCOPED_TRACE("the run stopped after operation " + std::to_string(applied));
      test::TempDir dir;
      c.setup();
      WriteJournal(EncodeJournal(c.ops, c.identity));
      const std::vector<StagedOp> before(c.ops.begin(), c.ops.begin() + static_cast<std::ptrdiff_t>(applied));
      ASSERT_EQ(ApplyOps(ProcessFileSystem(), before), kFileOk);
      JournalIdentity found;
      EXPECT_EQ(RecoverJournal(ProcessFileSystem(), kJournal, kConfig, &found), Recovery::kCompleted);
      if (c.identity) {
        EXPECT_EQ(found.to, c.identity->to);
      }
      EXPECT_EQ(TreeHere(), once);
    }
  }
}

// A run killed after one of the journal's renames leaves that rename in the kernel but not on the disk: the run that
// completes the journal finds the staged file gone, and must still sync the directory before it removes the journal,
// or a power cut then loses the rename with the journal that named it (the rung stamped, its file old). The data
// file lies in a directory of its own, so that the journal's removal syncs nothing that holds it.
TEST(Journal, CompletingRunSyncsTheRenamesOfAKilledRun) {
  test::TempDir dir;
  std::filesystem::create_directory("data");
  test::WriteText("data/users.dat", "old");
  test::WriteText("data/users.dat.kvtmp", "new");
  test::WriteText(kConfig, "1.12 A47 and the rest of the record");
  const std::vector<StagedOp> ops = {{StagedOp::kReplace, dir / "data/users.dat.kvtmp", dir / "data/users.dat", 0, {}}};
  WriteJournal(EncodeJournal(ops, std::nullopt));
  test::PowerCutFileSystem files;
  std::string error;
  ASSERT_TRUE(files.Start(dir.Path(), error)) << error;
  // The killed run's rename; it never synced data/.
  ASSERT_EQ(files.Rename(ops[0].path, ops[0].target), 0);
  ASSERT_EQ(RecoverJournal(files, kJournal, kConfig, nullptr), Recovery::kCompleted);
  ASSERT_TRUE(files.Rebuild({}, error)) << error;
  EXPECT_EQ(test::ReadText("data/users.dat"), "new");
  EXPECT_FALSE(test::Exists("data/users.dat.kvtmp"));
  EXPECT_FALSE(test::Exists(kJournal));
}

// A journal that belongs to another kelvor.dat (a backup restored over a tree a stopped run left) is removed with
// its staged files, nothing of it applied; the next run finds nothing left to do.
TEST(Journal, StaleJournalIsRemovedOnceAndNeverApplied) {
  test::TempDir dir;
  StampStepSetup();
  test::WriteText(kConfig, "1.12 A40 record, restored");
  WriteJournal(EncodeJournal(kStampStep, kStep));
  JournalIdentity found;
  EXPECT_EQ(RecoverJournal(ProcessFileSystem(), kJournal, kConfig, &found), Recovery::kStale);
  EXPECT_EQ(found.from, "1.12 A46");
  const Tree expected = {{kConfig, "1.12 A40 record, restored"}};
  EXPECT_EQ(TreeHere(), expected);
  EXPECT_EQ(RecoverJournal(ProcessFileSystem(), kJournal, kConfig, &found), Recovery::kNothing);
  EXPECT_EQ(TreeHere(), expected);
}

}  // namespace
}  // namespace kelvor
