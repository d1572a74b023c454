// The part of the undo manifest that the runs committed, as it lies in kelvor.undo/manifest. A run holds none of its
// entries: only their count, the length of their bytes and the checksum of those, and a compact index (a hash of
// each path an entry records, and of each moved file's new name, with the entry's offset in the file), through which
// it reads an entry back where it needs one. Each rung's commit stages the manifest again: the committed bytes copied
// from the file (checked against the checksum the run knows), the rung's entries appended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/undo_manifest.h"

namespace kelvor {

class FileSystem;
class Transaction;

class CommittedManifest {
 public:
  explicit CommittedManifest(FileSystem& files) : files_(files) {}

  // A committed entry the rung changes (a moved file kept under a name of the undo's after all): the entry at
  // `offset`, `length` bytes, becomes `entry` in the manifest the rung stages.
  struct Rewrite {
    uint64_t offset = 0, length = 0;
    UndoEntry entry;
  };

  // Nothing committed (no manifest yet).
  void Clear();
  // Reads kelvor.undo/manifest entry by entry, each handed to `each` with its offset; `head` receives its head and
  // next number. False for one that cannot be read (noted) or is damaged (damaged set).
  bool Load(UndoManifest& head, bool& damaged, const std::function<void(const UndoEntry&, uint64_t offset)>& each);
  // The area was just made with its first manifest, these bytes.
  void Begin(const std::string& bytes, uint8_t version);

  size_t Count() const { return count_; }
  // True when a committed entry records `path` (kept, created, made, removed, moved): the index's candidates are
  // read back, so a hash two paths share never answers for the other.
  bool Records(const std::string& path) const;
  // The committed moved entry whose new name is `name`, and its offset; false when there is none.
  bool MovedTo(const std::string& name, UndoEntry& entry, uint64_t& offset) const;
  // Every committed entry in order, with its offset (a stream of the file); false when the file cannot be read as
  // the run committed it (noted).
  bool ForEach(const std::function<void(const UndoEntry&, uint64_t offset)>& each) const;
  // True when this run committed the kept entry at `offset` and found no other name of its file (lib/undo.h).
  bool HeldAlone(uint64_t offset) const;
  // True once an entry the index points at could not be read back (Records() and MovedTo() then answered without
  // it): the rung must not commit on those answers. Cleared by Load(), Begin() and each commit.
  bool Unreadable() const { return unreadable_; }

  // Stages the manifest into the rung's commit: the committed bytes with `rewrites` applied (where nothing is
  // committed yet, `head`: ManifestHead()), then `added`, then the trailer. A file error code; the committed file
  // must hold what the run committed, else the rung stops (noted).
  uint16_t Stage(Transaction& t, const std::string& head, const std::vector<Rewrite>& rewrites,
                 const std::vector<UndoEntry>& added, uint32_t nextNumber);
  // The staged manifest was committed: its entries are the committed part now.
  void Committed(const std::vector<UndoEntry>& added);
  // Stage() was not committed.
  void DropStaged() { staged_ = false; }

 private:
  using Index = std::vector<std::pair<uint64_t, uint64_t>>;  // hash, offset; sorted once per commit
  void IndexEntry(const UndoEntry& e, uint64_t offset);
  void SortIndexes();
  // Offsets whose entries the index gives for `key`.
  static std::pair<Index::const_iterator, Index::const_iterator> Candidates(const Index& index, const std::string& key);
  // Indexes the file again (after a rewrite moved the offsets of the entries behind it).
  bool Reindex();

  FileSystem& files_;
  size_t count_ = 0;
  uint64_t length_ = 0, sum_ = 0;  // the bytes before the trailer: head and committed entries, and their CRC-64
  uint8_t version_ = 2;
  Index paths_, moved_;
  // The entries this run committed begin at runFrom_; those of them whose files had another name still are listed.
  uint64_t runFrom_ = 0;
  std::vector<uint64_t> notAlone_;
  // Records() of paths found already: a later rung asks again for the files it replaces once more (kelvor.dat).
  mutable std::unordered_map<std::string, bool> known_;
  mutable bool unreadable_ = false;
  // What Stage() wrote: the new length and checksum, the offsets of the added entries, whether it rewrote any.
  bool staged_ = false, stagedRewrites_ = false;
  uint64_t stagedLength_ = 0, stagedSum_ = 0;
  std::vector<uint64_t> stagedOffsets_;
};

}  // namespace kelvor
