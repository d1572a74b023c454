#include "lib/undo_manifest_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"

namespace kelvor {
namespace {

// Bytes read ahead of the entry in work: an entry is some 100 bytes and two paths.
constexpr size_t kWindow = 65536;
// The smallest manifest: magic, an empty revision, the trailer's counts and checksum.
constexpr uint64_t kSmallest = 24;

uint64_t SumOf(const char* data, size_t n, uint64_t crc) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(n), crc);
}

// Opens a manifest for reading: a regular file, no link. Its size in `size`. False for one that does not open, the
// failure noted where `note`.
bool OpenManifest(FileSystem& files, const std::string& path, int& fd, uint64_t& size, bool note) {
  if (const int err = files.Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0, fd); err != 0) {
    if (note) NoteFileFailure("open", path, err);
    return false;
  }
  FileStatus st;
  if (const int err = files.Status(fd, st); err != 0 || st.kind != FileStatus::Kind::kRegular) {
    if (note)
      NoteFileFailure("open", path, err != 0 ? err : EISDIR,
                      err != 0 || st.kind == FileStatus::Kind::kDirectory ? nullptr : "not a regular file");
    files.Close(fd);
    fd = -1;
    return false;
  }
  size = static_cast<uint64_t>(std::max<int64_t>(st.size, 0));
  return true;
}

// Reads exactly n bytes at offset (fewer only at the end of the file, which `got` tells).
int ReadAt(FileSystem& files, int fd, char* into, size_t n, uint64_t offset, size_t& got) {
  got = 0;
  while (got < n) {
    size_t one = 0;
    if (const int err = files.Read(fd, into + got, n - got, static_cast<int64_t>(offset + got), one); err != 0)
      return err;
    if (one == 0) break;
    got += one;
  }
  return 0;
}

}  // namespace

UndoManifestReader::~UndoManifestReader() {
  if (fd_ >= 0) files_.Close(fd_);
}

bool UndoManifestReader::Open(const std::string& path, UndoManifest& head) {
  path_ = path;
  uint64_t size = 0;
  if (!OpenManifest(files_, path, fd_, size, true)) {
    failed_ = true;
    return false;
  }
  if (size < kSmallest) {
    damaged_ = true;
    return false;
  }
  // The bytes before the trailer: its two counts (8 bytes) and the checksum (8) follow the entries.
  entriesEnd_ = size - 16;
  sum_ = kCrc64Initial;
  if (!Fill(kWindow)) return false;
  UndoManifest m;
  size_t at = 0;
  if (!TakeManifestHead(window_, at, m)) {
    // A head longer than the window is read whole before it is taken for damaged.
    if (!Fill(static_cast<size_t>(entriesEnd_)) || !TakeManifestHead(window_, at, m)) {
      damaged_ = true;
      return false;
    }
  }
  version_ = m.version;
  at_ = at;
  head = std::move(m);
  return true;
}

bool UndoManifestReader::Fill(size_t ahead) {
  if (window_.size() - at_ >= ahead || read_ == entriesEnd_) return true;
  // The bytes before the entry in work are done with.
  window_.erase(0, at_);
  base_ += at_;
  at_ = 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(ahead, kWindow), entriesEnd_ - read_));
  const size_t had = window_.size();
  window_.resize(had + want);
  size_t got = 0;
  if (const int err = ReadAt(files_, fd_, window_.data() + had, want, read_, got); err != 0) {
    NoteFileFailure("read", path_, err);
    failed_ = true;
    return false;
  }
  window_.resize(had + got);
  sum_ = SumOf(window_.data() + had, got, sum_);
  read_ += got;
  // The file grew shorter while it was read.
  if (got < want) {
    damaged_ = true;
    return false;
  }
  return true;
}

bool UndoManifestReader::Next(UndoEntry& e, uint64_t& offset) {
  if (fd_ < 0 || damaged_ || failed_) return false;
  if (!Fill(kWindow)) return false;
  if (at_ >= window_.size()) return false;  // the entries end here
  for (size_t ahead = kWindow;; ahead *= 2) {
    size_t at = at_;
    e = {};
    if (TakeUndoEntry(window_, at, version_, e)) {
      offset = base_ + at_;
      at_ = at;
      ++count_;
      return true;
    }
    // An entry cut by the window's end is read on; one that the rest of the entries cannot hold is damaged.
    if (read_ == entriesEnd_ || !Fill(ahead * 2)) {
      damaged_ = damaged_ || !failed_;
      return false;
    }
  }
}

bool UndoManifestReader::Complete(UndoManifest& head) {
  if (fd_ < 0 || damaged_ || failed_ || read_ != entriesEnd_ || at_ != window_.size()) {
    damaged_ = damaged_ || !failed_;
    return false;
  }
  char trailer[16];
  size_t got = 0;
  if (const int err = ReadAt(files_, fd_, trailer, sizeof trailer, entriesEnd_, got); err != 0) {
    NoteFileFailure("read", path_, err);
    failed_ = true;
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(trailer);
  if (got != sizeof trailer || GetU32(bytes + 4) != count_ || GetU64(bytes + 8) != SumOf(trailer, 8, sum_)) {
    damaged_ = true;
    return false;
  }
  head.nextNumber = GetU32(bytes);
  return true;
}

bool UndoManifestReader::ReadEntryAt(FileSystem& files, const std::string& path, uint64_t offset, uint8_t version,
                                     UndoEntry& e) {
  int fd = -1;
  uint64_t size = 0;
  if (!OpenManifest(files, path, fd, size, false)) return false;
  bool ok = false;
  const uint64_t end = size >= kSmallest ? size - 16 : 0;
  // An entry is seldom longer than 4 KiB; a longer one is read whole before it is taken for none.
  for (size_t want = 4096; offset < end; want *= 2) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want, end - offset));
    std::string bytes(n, '\0');
    size_t got = 0;
    if (ReadAt(files, fd, bytes.data(), n, offset, got) != 0 || got != n) break;
    size_t at = 0;
    e = {};
    if (TakeUndoEntry(bytes, at, version, e)) {
      ok = true;
      break;
    }
    if (offset + n == end) break;
  }
  files.Close(fd);
  return ok;
}

}  // namespace kelvor
