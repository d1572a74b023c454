#include "lib/file_copy.h"

#include <fcntl.h>

#include <ctime>
#include <vector>

#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_handles.h"
#include "lib/paths.h"

namespace kelvor {

namespace {

// Modification time of an open file as a packed local DOS date and time, and back.
uint32_t DosStampOfTime(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  int year = lt.tm_year + 1900 - 1980;
  if (year < 0) year = 0;
  return (static_cast<uint32_t>(year & 0x7F) << 25) | (static_cast<uint32_t>(lt.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(lt.tm_mday) << 16) | (static_cast<uint32_t>(lt.tm_hour) << 11) |
         (static_cast<uint32_t>(lt.tm_min) << 5) | static_cast<uint32_t>(lt.tm_sec / 2);
}

time_t TimeOfDosStamp(uint32_t v) {
  struct tm lt {};
  lt.tm_year = static_cast<int>(v >> 25) + 1980 - 1900;
  lt.tm_mon = static_cast<int>((v >> 21) & 0x0F) - 1;
  lt.tm_mday = static_cast<int>((v >> 16) & 0x1F);
  lt.tm_hour = static_cast<int>((v >> 11) & 0x1F);
  lt.tm_min = static_cast<int>((v >> 5) & 0x3F);
  lt.tm_sec = static_cast<int>(v & 0x1F) * 2;
  lt.tm_isdst = -1;
  return mktime(&lt);
}

}  // namespace

bool CopyFile(FileSystem& files, const std::string& source, const std::string& target, bool keepTime,
              const std::string& ownerOf) {
  FileHandle in(files, source);
  uint16_t code = OpenInto(in, 1, O_RDWR);
  if (code != kFileOk) {
    LastFileError = code;
    return false;
  }
  uint32_t stamp = 0;
  FileStatus from;
  const bool sourceKnown = files.Status(in.Fd, from) == 0;
  if (keepTime && sourceKnown) stamp = DosStampOfTime(static_cast<time_t>(from.modified));
  NewFileOwner owner = OwnerForNewFile(files, ownerOf.empty() ? target : ownerOf);
  // A new copy has its source's permissions (without set-user-ID, set-group-ID and sticky bits).
  if (owner.known && !owner.replaces && sourceKnown) {
    owner.replaces = true;
    owner.mode = from.mode & 0777;
  }
  FileHandle out(files, target);
  code = OpenInto(out, 1, O_RDWR | O_CREAT | O_TRUNC);
  if (code != kFileOk) {
    LastFileError = code;
    return false;
  }
  GiveOwner(files, out.Fd, owner);
  code = CopyBytes(files, in.Fd, source, out.Fd, target);
  if (code == kFileOk && keepTime) files.SetModifiedTime(out.Fd, TimeOfDosStamp(stamp));
  CloseFile(in);
  uint16_t closeCode = CloseFile(out);
  if (code == kFileOk) code = closeCode;
  LastFileError = code;
  return code == kFileOk;
}

uint16_t CopyBytes(FileSystem& files, int in, const std::string& source, int out, const std::string& target) {
  std::vector<uint8_t> buffer(32768);
  for (int64_t at = 0;;) {
    int err = 0;
    const int64_t got = ReadFully(files, in, buffer.data(), static_cast<int64_t>(buffer.size()), at, err);
    if (got == 0 && err != 0) return NoteFileFailureCode("read", source, err);
    if (got == 0) return kFileOk;
    if (WriteFully(files, out, buffer.data(), got, at, err) < got)
      return NoteFileFailureCode("write", target, err != 0 ? err : EIO);
    at += got;
  }
}

bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target, const std::string& ownerOf,
                    FileStatus* linked) {
  return LinkFileAsCopy(files, source, target, OwnerForNewFile(files, ownerOf.empty() ? target : ownerOf), linked);
}

bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target, const NewFileOwner& owner,
                    FileStatus* linked) {
  if (HasZeroByte(source) || HasZeroByte(target)) return false;
  FileStatus st;
  if (files.StatusOf(source, false, st) != 0 || st.kind != FileStatus::Kind::kRegular || st.links != 1) return false;
  // A second name keeps the old file's owner: where a copy would be given another, the caller copies.
  if (owner.known && (st.owner != owner.uid || st.group != owner.gid || (owner.replaces && st.mode != owner.mode)))
    return false;
  if (files.Link(source, target) != 0) return false;
  if (linked) *linked = st;
  return true;
}

int32_t RenameFile(FileSystem& files, const std::string& oldName, const std::string& newName) {
  std::string from = CutFileName(oldName), to = CutFileName(newName);
  if (HasZeroByte(from) || HasZeroByte(to)) {
    LastFileError = HasZeroByte(from) ? kFileNotFound : kFileInvalidArgument;
    return LastFileError;
  }
  if (files.Rename(from, to) == 0) return 0;
  // Another file system (or a refused rename): copy beside the target, then swap it in with one rename, so the
  // target is never gone before its replacement is complete.
  std::string beside = CutFileName(to + ".kvcopy");
  if (!CopyFile(files, from, beside, true, from)) {  // a file moved keeps its owner and permissions
    int32_t code = LastFileError;
    files.Erase(beside);
    return code;
  }
  if (const int err = files.Rename(beside, to); err != 0) {
    int32_t code = NoteFileFailureCode("rename", beside, err);
    files.Erase(beside);
    LastFileError = code;
    return code;
  }
  EraseFile(files, from);
  return 0;
}

}  // namespace kelvor
