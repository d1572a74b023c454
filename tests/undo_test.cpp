// The undo manifest's bytes: what is written reads back the same, and bytes that are no complete manifest (cut
// short anywhere, a byte changed anywhere, bytes left over) are refused rather than taken for an undo.
#include <gtest/gtest.h>

#include <string>

#include "lib/undo.h"

namespace kelvor {
namespace {

// Values within an entry differ from one another, so a field that is lost, swapped or cut to a
// smaller width in the bytes shows up when the manifest is read back. The paths include relative
// ones, absolute ones and a directory name with a space.
UndoManifest SampleManifest() {
  UndoManifest m;
  m.revision = "1.10 A11";
  m.nextNumber = 4;
  UndoEntry kept;
  kept.kind = UndoEntry::kKept;
  kept.path = "data/users.dat";
  kept.undoName = "kelvor.undo/000001";
  kept.size = 1234567;
  UndoEntry removed;
  removed.kind = UndoEntry::kRemovedDirectory;
  removed.path = "text/default";
  removed.mode = 02775;
  removed.owner = 4242;
  removed.group = 77;
  removed.times = {1700000000, 123456789, 1600000000, 987654321};
  // A copy of removed, so it carries mode, owner and group as well; Same compares them for every
  // kind, so the bytes must bring them back here too.
  UndoEntry times = removed;
  times.kind = UndoEntry::kDirectoryTimes;
  times.path = "/srv/other disk/msgs";
  UndoEntry created;
  created.kind = UndoEntry::kCreated;
  created.path = "data/uploads.dfx";
  UndoEntry place;
  place.kind = UndoEntry::kPlace;
  place.path = "/srv/other disk/msgs/.kelvor-undo";
  UndoEntry dir;
  dir.kind = UndoEntry::kCreatedDirectory;
  dir.path = "themes";
  m.entries = {kept, removed, times, created, place, dir};
  return m;
}

// Compares each field whatever the entry's kind; a field added to UndoEntry needs a term here, or
// its loss goes unseen.
bool Same(const UndoManifest& a, const UndoManifest& b) {
  if (a.revision != b.revision || a.nextNumber != b.nextNumber || a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const UndoEntry &x = a.entries[i], &y = b.entries[i];
    if (x.kind != y.kind || x.path != y.path || x.undoName != y.undoName || x.size != y.size || x.mode != y.mode ||
        x.owner != y.owner || x.group != y.group || !(x.times == y.times))
      return false;
  }
  return true;
}

TEST(UndoManifest, ReadsBackWhatWasWritten) {
  const UndoManifest written = SampleManifest();
  UndoManifest read;
  ASSERT_TRUE(DecodeUndoManifest(EncodeUndoManifest(written), read));
  EXPECT_TRUE(Same(read, written));
  // Of the six entries only the kept one counts towards the size.
  const UndoSize size = SizeOf(read);
  EXPECT_EQ(size.bytes, 1234567u);
  EXPECT_EQ(size.files, 1u);
}

TEST(UndoManifest, RefusesBytesThatAreNoCompleteManifest) {
  const std::string bytes = EncodeUndoManifest(SampleManifest());
  UndoManifest read;
  // Starts at 0, so empty input is refused too, and stops one byte short of the whole manifest.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(DecodeUndoManifest(bytes.substr(0, cut), read)) << "cut at " << cut;
  for (size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    // Flipping a bit gives a different byte whatever stood there, so no round decodes the
    // unchanged manifest.
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    EXPECT_FALSE(DecodeUndoManifest(changed, read)) << "byte " << at << " changed";
  }
  EXPECT_FALSE(DecodeUndoManifest(bytes + "x", read));
}

}  // namespace
}  // namespace kelvor
