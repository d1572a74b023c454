#include "lib/undo_manifest.h"

#include <cerrno>
#include <cstring>

#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/crc64.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/journal.h"

namespace kelvor {
namespace {

constexpr char kMagicV1[4] = {'K', 'V', 'U', '1'};
constexpr char kMagicV2[4] = {'K', 'V', 'U', '2'};

uint64_t Crc64Of(const std::string& bytes, uint64_t crc) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), crc);
}

void AppendTimes(std::string& out, int64_t seconds, int64_t ns) {
  AppendU64(out, static_cast<uint64_t>(seconds));
  AppendU32(out, static_cast<uint32_t>(ns));
}

bool TakeTimes(const std::string& in, size_t& at, int64_t& seconds, int64_t& ns) {
  uint64_t s = 0;
  uint32_t n = 0;
  if (!TakeU64(in, at, s) || !TakeU32(in, at, n)) return false;
  seconds = static_cast<int64_t>(s);
  ns = n;
  return true;
}

bool TakeSigned(const std::string& in, size_t& at, int64_t& v) {
  uint64_t u = 0;
  if (!TakeU64(in, at, u)) return false;
  v = static_cast<int64_t>(u);
  return true;
}

}  // namespace

// One entry, as its version wrote it.
bool TakeUndoEntry(const std::string& in, size_t& at, uint8_t version, UndoEntry& e) {
  const uint8_t kind = static_cast<uint8_t>(in[at++]);
  if (kind < UndoEntry::kKept || kind > (version == 1 ? UndoEntry::kMoved : UndoEntry::kAfter)) return false;
  e.kind = static_cast<UndoEntry::Kind>(kind);
  if (!TakeBlob(in, at, e.path) || !TakeBlob(in, at, e.undoName) || !TakeSigned(in, at, e.size) ||
      !TakeU32(in, at, e.mode) || !TakeU32(in, at, e.owner) || !TakeU32(in, at, e.group) ||
      !TakeTimes(in, at, e.times.accessed, e.times.accessedNs) ||
      !TakeTimes(in, at, e.times.modified, e.times.modifiedNs))
    return false;
  if (version == 1) return true;
  return TakeU64(in, at, e.device) && TakeU64(in, at, e.inode) && TakeU64(in, at, e.after.device) &&
         TakeU64(in, at, e.after.inode) && TakeSigned(in, at, e.after.size) &&
         TakeTimes(in, at, e.after.modified, e.after.modifiedNs) && TakeU64(in, at, e.afterSum);
}

bool TakeManifestHead(const std::string& in, size_t& at, UndoManifest& m) {
  if (in.size() < 4) return false;
  m.version = in.compare(0, 4, kMagicV2, 4) == 0 ? 2 : in.compare(0, 4, kMagicV1, 4) == 0 ? 1 : 0;
  if (m.version == 0) return false;
  at = 4;
  if (!TakeBlob(in, at, m.revision)) return false;
  return m.version == 1 || (TakeU64(in, at, m.rootDevice) && TakeU64(in, at, m.rootInode) &&
                            TakeU64(in, at, m.areaDevice) && TakeU64(in, at, m.areaInode) &&
                            TakeTimes(in, at, m.rootBorn, m.rootBornNs) && TakeTimes(in, at, m.areaBorn, m.areaBornNs));
}

UndoTimes TimesOf(const FileStatus& st) { return {st.accessed, st.accessedNs, st.modified, st.modifiedNs}; }

FileIdentity IdentityOf(const FileStatus& st) {
  return {st.device, st.inode == 0 ? 1 : st.inode, st.size, st.modified, st.modifiedNs};
}

bool SameFile(const FileIdentity& recorded, const FileIdentity& found, bool byInode) {
  if (recorded.Present() != found.Present()) return false;
  if (!recorded.Present()) return true;
  if (byInode && (recorded.device != found.device || recorded.inode != found.inode)) return false;
  return recorded.size == found.size && recorded.modified == found.modified && recorded.modifiedNs == found.modifiedNs;
}

void AppendUndoEntry(std::string& out, const UndoEntry& e) {
  out.push_back(static_cast<char>(e.kind));
  AppendBlob(out, e.path);
  AppendBlob(out, e.undoName);
  AppendU64(out, static_cast<uint64_t>(e.size));
  AppendU32(out, e.mode);
  AppendU32(out, e.owner);
  AppendU32(out, e.group);
  AppendTimes(out, e.times.accessed, e.times.accessedNs);
  AppendTimes(out, e.times.modified, e.times.modifiedNs);
  AppendU64(out, e.device);
  AppendU64(out, e.inode);
  AppendU64(out, e.after.device);
  AppendU64(out, e.after.inode);
  AppendU64(out, static_cast<uint64_t>(e.after.size));
  AppendTimes(out, e.after.modified, e.after.modifiedNs);
  AppendU64(out, e.afterSum);
}

std::string ManifestHead(const UndoManifest& manifest) {
  std::string out(kMagicV2, 4);
  AppendBlob(out, manifest.revision);
  AppendU64(out, manifest.rootDevice);
  AppendU64(out, manifest.rootInode);
  AppendU64(out, manifest.areaDevice);
  AppendU64(out, manifest.areaInode);
  AppendTimes(out, manifest.rootBorn, manifest.rootBornNs);
  AppendTimes(out, manifest.areaBorn, manifest.areaBornNs);
  return out;
}

// The whole manifest from its head with the first entries (and the checksum of those bytes), the entries after them,
// and the trailer. The counts follow the entries, so that the bytes up to the last committed entry stay as they are.
std::string ManifestBytes(const std::string& head, uint64_t headSum, const std::string& added, uint32_t nextNumber,
                          size_t count) {
  std::string trailer;
  AppendU32(trailer, nextNumber);
  AppendU32(trailer, static_cast<uint32_t>(count));
  std::string out;
  out.reserve(head.size() + added.size() + trailer.size() + 8);
  out += head;
  out += added;
  out += trailer;
  AppendU64(out, Crc64Of(trailer, Crc64Of(added, headSum)));
  return out;
}

std::string EncodeUndoManifest(const UndoManifest& manifest) {
  std::string entries;
  for (const UndoEntry& e : manifest.entries) AppendUndoEntry(entries, e);
  const std::string head = ManifestHead(manifest);
  return ManifestBytes(head, ChecksumOf(head), entries, manifest.nextNumber, manifest.entries.size());
}

bool DecodeUndoManifest(const std::string& in, UndoManifest& manifest) {
  if (in.size() < 24) return false;
  const uint8_t version = in.compare(0, 4, kMagicV2, 4) == 0 ? 2 : in.compare(0, 4, kMagicV1, 4) == 0 ? 1 : 0;
  if (version == 0) return false;
  const std::string body = in.substr(0, in.size() - 8);
  if (ChecksumOf(body) != GetU64(reinterpret_cast<const uint8_t*>(in.data() + in.size() - 8))) return false;
  UndoManifest m;
  size_t at = 0;
  const size_t entriesEnd = body.size() - 8;
  if (!TakeManifestHead(body, at, m)) return false;
  if (at > entriesEnd) return false;
  size_t trailer = entriesEnd;
  uint32_t count = 0;
  if (!TakeU32(body, trailer, m.nextNumber) || !TakeU32(body, trailer, count)) return false;
  const std::string entries = body.substr(0, entriesEnd);
  while (at < entriesEnd) {
    UndoEntry e;
    if (!TakeUndoEntry(entries, at, version, e)) return false;
    m.entries.push_back(std::move(e));
  }
  if (at != entriesEnd || m.entries.size() != count) return false;
  manifest = std::move(m);
  return true;
}

UndoState FindUndoManifest(FileSystem& files, const char*& found) {
  found = nullptr;
  FileStatus area;
  if (const int err = files.StatusOf(kUndoDirectory, false, area); err != 0) {
    if (err == ENOENT || err == ENOTDIR) return UndoState::kNone;
    NoteFileFailure("look at", kUndoDirectory, err);
    return UndoState::kUnreadable;
  }
  // The area is the runs' own directory: a link there leads to somebody else's files.
  if (area.kind != FileStatus::Kind::kDirectory) {
    NoteFileFailure("read", kUndoDirectory, 0,
                    area.kind == FileStatus::Kind::kLink ? "it is a symbolic link, not the undo area the runs made"
                                                         : "it is no directory");
    return UndoState::kUnreadable;
  }
  for (const char* name : {kUndoManifestRestoring, kUndoManifestDiscarding, kUndoManifest}) {
    FileStatus st;
    if (const int err = files.StatusOf(name, false, st); err == ENOENT || err == ENOTDIR) continue;
    if (st.kind == FileStatus::Kind::kLink) {
      NoteFileFailure("read", name, 0, "it is a symbolic link, not the manifest the runs wrote");
      return UndoState::kUnreadable;
    }
    found = name;
    // A restore's journal makes its first operation the manifest's new name: a power cut may keep the journal and
    // lose that rename, and the restore has begun all the same.
    FileStatus journal;
    if (name == kUndoManifest && files.StatusOf(kRestoreJournal, false, journal) == 0) return UndoState::kRestoring;
    return name == kUndoManifest            ? UndoState::kPresent
           : name == kUndoManifestRestoring ? UndoState::kRestoring
                                            : UndoState::kDiscarding;
  }
  return UndoState::kNone;
}

void NoteDamagedManifest(const std::string& name) {
  NoteFileFailure("read", name, 0, "it is damaged (its checksum does not match)");
}

UndoState ReadUndoManifest(FileSystem& files, UndoManifest& manifest) {
  const char* name = nullptr;
  const UndoState state = FindUndoManifest(files, name);
  if (!name) return state;
  std::string bytes;
  if (ReadFileBytes(files, name, bytes) != kFileOk) return UndoState::kUnreadable;
  if (!DecodeUndoManifest(bytes, manifest)) {
    NoteDamagedManifest(name);
    return UndoState::kUnreadable;
  }
  return state;
}

uint64_t ConfigSum(const std::string& bytes) {
  std::string masked = bytes;
  for (size_t at = ConfigHeader::kSystemPath; at < ConfigHeader::kDataPath + 81 && at < masked.size(); ++at)
    masked[at] = 0;
  const uint64_t sum = ChecksumOf(masked);
  return sum == 0 ? 1 : sum;
}

const char* RestoreMarker(FileSystem& files) {
  FileStatus st;
  return files.StatusOf(kUndoManifestRestoring, false, st) == 0 ? kUndoManifestRestoring : kRestoreJournal;
}

bool UndoAreaIsTheOneMade(FileSystem& files, const UndoManifest& manifest) {
  FileStatus here, area;
  return manifest.rootInode != 0 && files.StatusOf(".", true, here) == 0 && here.device == manifest.rootDevice &&
         here.inode == manifest.rootInode && here.born == manifest.rootBorn && here.bornNs == manifest.rootBornNs &&
         files.StatusOf(kUndoDirectory, false, area) == 0 && area.device == manifest.areaDevice &&
         area.inode == manifest.areaInode && area.born == manifest.areaBorn && area.bornNs == manifest.areaBornNs;
}

bool IsSecondName(const std::string& name) {
  if (name.size() < 6 || name.size() > 10) return false;
  for (const char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace kelvor
