// Reads an undo manifest entry by entry, through a window of its bytes, so that a run never holds every entry of it:
// the committed manifest stays on disk, and the run keeps only an index of what it needs (lib/undo.h).
#pragma once

#include <cstdint>
#include <string>

#include "lib/undo_manifest.h"

namespace kelvor {

class FileSystem;

class UndoManifestReader {
 public:
  explicit UndoManifestReader(FileSystem& files) : files_(files) {}
  ~UndoManifestReader();
  UndoManifestReader(const UndoManifestReader&) = delete;
  UndoManifestReader& operator=(const UndoManifestReader&) = delete;

  // Opens the manifest at `path` (a regular file, no link) and reads its head into `head` (revision, identities,
  // version; no entries). False when it cannot be read (noted) or is no manifest (Damaged()).
  bool Open(const std::string& path, UndoManifest& head);
  // The next entry and the offset of its first byte in the file; false after the last one, or for bytes that are no
  // entry (Damaged()) or a failed read (noted).
  bool Next(UndoEntry& e, uint64_t& offset);
  // Once Next() gave false: true when the entries end where the trailer begins, their count is the trailer's and the
  // checksum matches. Sets head.nextNumber.
  bool Complete(UndoManifest& head);
  bool Damaged() const { return damaged_; }
  // The entries read, the length of the bytes before the trailer (head and entries) and their CRC-64, as the
  // manifest's checksum goes on from there.
  uint32_t Count() const { return count_; }
  uint64_t EntriesEnd() const { return entriesEnd_; }
  uint64_t EntriesSum() const { return sum_; }

  // The entry at `offset` of the manifest at `path` (an offset Next() gave); false when none can be read there.
  static bool ReadEntryAt(FileSystem& files, const std::string& path, uint64_t offset, uint8_t version, UndoEntry& e);

 private:
  // Bytes up to entriesEnd_ appended to the window until at least `ahead` lie beyond at_ (fewer at the end).
  bool Fill(size_t ahead);
  FileSystem& files_;
  int fd_ = -1;
  std::string path_;
  std::string window_;  // the file's bytes from base_ on
  uint64_t base_ = 0, read_ = 0, entriesEnd_ = 0;
  size_t at_ = 0;
  uint64_t sum_ = 0;
  uint32_t count_ = 0;
  uint8_t version_ = 0;
  bool damaged_ = false, failed_ = false;
};

}  // namespace kelvor
