#include "lib/undo_committed.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/record_io.h"
#include "lib/undo_manifest_reader.h"

namespace kelvor {
namespace {

constexpr size_t kBlock = 262144;  // bytes copied per read when the manifest is staged again

uint64_t SumOf(const char* data, size_t n, uint64_t crc) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(n), crc);
}

uint64_t HashOf(const std::string& key) { return std::hash<std::string_view>{}(key); }

bool RecordsPath(UndoEntry::Kind kind) {
  return kind == UndoEntry::kKept || kind == UndoEntry::kCreated || kind == UndoEntry::kCreatedDirectory ||
         kind == UndoEntry::kRemovedDirectory || kind == UndoEntry::kMoved;
}

// Reads exactly n bytes at offset; false for a failure (noted) or a file that ends before them.
bool ReadExactly(FileSystem& files, int fd, char* into, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    size_t one = 0;
    if (const int err = files.Read(fd, into + got, n - got, static_cast<int64_t>(offset + got), one); err != 0) {
      NoteFileFailure("read", kUndoManifest, err);
      return false;
    }
    if (one == 0) {
      NoteFileFailure("read", kUndoManifest, 0, "it is shorter than this run committed it");
      return false;
    }
    got += one;
  }
  return true;
}

}  // namespace

void CommittedManifest::Clear() {
  count_ = 0;
  length_ = sum_ = runFrom_ = 0;
  version_ = 2;
  paths_.clear();
  moved_.clear();
  notAlone_.clear();
  known_.clear();
  unreadable_ = false;
  staged_ = stagedRewrites_ = false;
  stagedOffsets_.clear();
}

void CommittedManifest::IndexEntry(const UndoEntry& e, uint64_t offset) {
  if (RecordsPath(e.kind)) paths_.emplace_back(HashOf(e.path), offset);
  if (e.kind == UndoEntry::kMoved) moved_.emplace_back(HashOf(e.undoName), offset);
}

void CommittedManifest::SortIndexes() {
  std::sort(paths_.begin(), paths_.end());
  std::sort(moved_.begin(), moved_.end());
  paths_.shrink_to_fit();
  moved_.shrink_to_fit();
}

bool CommittedManifest::Load(UndoManifest& head, bool& damaged,
                             const std::function<void(const UndoEntry&, uint64_t offset)>& each) {
  Clear();
  damaged = false;
  UndoManifestReader reader(files_);
  UndoEntry e;
  uint64_t offset = 0;
  if (reader.Open(kUndoManifest, head)) {
    while (reader.Next(e, offset)) {
      IndexEntry(e, offset);
      each(e, offset);
    }
    if (reader.Complete(head)) {
      count_ = reader.Count();
      length_ = runFrom_ = reader.EntriesEnd();
      sum_ = reader.EntriesSum();
      version_ = head.version;
      SortIndexes();
      return true;
    }
  }
  damaged = reader.Damaged();
  Clear();
  return false;
}

void CommittedManifest::Begin(const std::string& bytes, uint8_t version) {
  Clear();
  // The first manifest holds the installation directory's times only: nothing the indexes name.
  length_ = runFrom_ = bytes.size() - 16;
  sum_ = SumOf(bytes.data(), static_cast<size_t>(length_), kCrc64Initial);
  count_ = GetU32(reinterpret_cast<const uint8_t*>(bytes.data() + length_ + 4));
  version_ = version;
}

std::pair<CommittedManifest::Index::const_iterator, CommittedManifest::Index::const_iterator>
CommittedManifest::Candidates(const Index& index, const std::string& key) {
  const uint64_t hash = HashOf(key);
  const auto first = std::lower_bound(index.begin(), index.end(), std::make_pair(hash, uint64_t{0}));
  auto last = first;
  while (last != index.end() && last->first == hash) ++last;
  return {first, last};
}

bool CommittedManifest::Records(const std::string& path) const {
  const auto [first, last] = Candidates(paths_, path);
  if (first == last) return false;
  if (const auto known = known_.find(path); known != known_.end()) return known->second;
  bool found = false;
  for (auto it = first; it != last && !found; ++it) {
    UndoEntry e;
    if (!UndoManifestReader::ReadEntryAt(files_, kUndoManifest, it->second, version_, e)) {
      unreadable_ = true;
      return false;
    }
    found = RecordsPath(e.kind) && e.path == path;
  }
  known_[path] = found;
  return found;
}

bool CommittedManifest::MovedTo(const std::string& name, UndoEntry& entry, uint64_t& offset) const {
  const auto [first, last] = Candidates(moved_, name);
  for (auto it = first; it != last; ++it) {
    if (!UndoManifestReader::ReadEntryAt(files_, kUndoManifest, it->second, version_, entry)) {
      unreadable_ = true;
      return false;
    }
    if (entry.kind == UndoEntry::kMoved && entry.undoName == name) {
      offset = it->second;
      return true;
    }
  }
  return false;
}

bool CommittedManifest::ForEach(const std::function<void(const UndoEntry&, uint64_t offset)>& each) const {
  if (count_ == 0) return true;
  UndoManifestReader reader(files_);
  UndoManifest head;
  UndoEntry e;
  uint64_t offset = 0;
  if (!reader.Open(kUndoManifest, head)) return false;
  while (reader.Next(e, offset)) each(e, offset);
  // What was read must be what the run committed.
  if (reader.Damaged() || reader.EntriesEnd() != length_ || reader.EntriesSum() != sum_) {
    NoteFileFailure("read", kUndoManifest, 0, "it is not the manifest this run committed");
    return false;
  }
  return true;
}

bool CommittedManifest::HeldAlone(uint64_t offset) const {
  return offset >= runFrom_ && !std::binary_search(notAlone_.begin(), notAlone_.end(), offset);
}

uint16_t CommittedManifest::Stage(Transaction& t, const std::string& head, const std::vector<Rewrite>& rewrites,
                                  const std::vector<UndoEntry>& added, uint32_t nextNumber) {
  staged_ = false;
  OutputFile out(t, kBlock);
  if (const uint16_t code = out.Create(kUndoManifest); code != kFileOk) return code;
  uint64_t sum = kCrc64Initial, written = 0;
  const auto put = [&](const char* data, size_t n) {
    sum = SumOf(data, n, sum);
    written += n;
    return out.Write(data, n);
  };
  std::string encoded;
  if (length_ == 0) put(head.data(), head.size());
  if (length_ > 0) {
    int fd = -1;
    if (const int err = files_.Open(kUndoManifest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0, fd); err != 0) {
      out.Abandon();
      return NoteFileFailureCode("open", kUndoManifest, err);
    }
    std::vector<const Rewrite*> order;
    for (const Rewrite& r : rewrites) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const Rewrite* a, const Rewrite* b) { return a->offset < b->offset; });
    std::string block(kBlock, '\0');
    uint64_t at = 0, readSum = kCrc64Initial;
    bool ok = true;
    for (size_t next = 0; ok && at < length_;) {
      const uint64_t upto = next < order.size() ? std::min(order[next]->offset, length_) : length_;
      while (ok && at < upto) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, upto - at));
        ok = ReadExactly(files_, fd, block.data(), n, at) && put(block.data(), n);
        // Up to the first rewritten entry the bytes written are the bytes read: their sum is the one just taken.
        readSum = next == 0 ? sum : SumOf(block.data(), n, readSum);
        at += n;
      }
      if (ok && next < order.size()) {
        // The changed entry's old bytes are checked with the rest, and its new ones written in their place.
        std::string old(static_cast<size_t>(order[next]->length), '\0');
        ok = ReadExactly(files_, fd, old.data(), old.size(), at);
        readSum = SumOf(old.data(), old.size(), readSum);
        at += old.size();
        encoded.clear();
        AppendUndoEntry(encoded, order[next]->entry);
        ok = ok && put(encoded.data(), encoded.size());
        ++next;
      }
    }
    files_.Close(fd);
    if (ok && readSum != sum_) {
      NoteFileFailure("keep in the undo area", kUndoManifest, 0, "it changed after this run committed it");
      ok = false;
    }
    if (!ok) {
      out.Abandon();
      return kFileWriteFailure;
    }
  }
  stagedOffsets_.clear();
  stagedOffsets_.reserve(added.size());
  for (const UndoEntry& e : added) {
    stagedOffsets_.push_back(written);
    encoded.clear();
    AppendUndoEntry(encoded, e);
    put(encoded.data(), encoded.size());
  }
  stagedLength_ = written;
  stagedSum_ = sum;
  std::string trailer;
  AppendU32(trailer, nextNumber);
  AppendU32(trailer, static_cast<uint32_t>(count_ + added.size()));
  put(trailer.data(), trailer.size());
  std::string checksum;
  AppendU64(checksum, sum);
  out.Write(checksum.data(), checksum.size());
  if (const uint16_t code = out.Finish(); code != kFileOk) return code;
  staged_ = true;
  stagedRewrites_ = !rewrites.empty();
  return kFileOk;
}

void CommittedManifest::Committed(const std::vector<UndoEntry>& added) {
  if (!staged_) return;
  staged_ = false;
  count_ += added.size();
  length_ = stagedLength_;
  sum_ = stagedSum_;
  version_ = 2;
  known_.clear();
  unreadable_ = false;
  if (stagedRewrites_) {
    // Without its index the next rung cannot tell what the undo holds.
    unreadable_ = !Reindex();
    return;
  }
  for (size_t i = 0; i < added.size() && i < stagedOffsets_.size(); ++i) {
    IndexEntry(added[i], stagedOffsets_[i]);
    if (added[i].kind == UndoEntry::kKept && !added[i].heldAlone) notAlone_.push_back(stagedOffsets_[i]);
  }
  SortIndexes();
}

bool CommittedManifest::Reindex() {
  paths_.clear();
  moved_.clear();
  notAlone_.clear();
  // The entries behind the rewritten one moved: every kept file is looked up again where its size is asked for.
  runFrom_ = length_;
  const bool ok = ForEach([this](const UndoEntry& e, uint64_t offset) { IndexEntry(e, offset); });
  SortIndexes();
  return ok;
}

}  // namespace kelvor
