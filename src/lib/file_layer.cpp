#include "lib/file_layer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "lib/board_rights.h"
#include "lib/file_failure.h"
#include "lib/text.h"

namespace kelvor {

int32_t LastFileError = 0;
uint16_t RetryCount = 30;
uint16_t RetryDelayMs = 100;

namespace {

PauseFunction gPause = nullptr;

void Pause(uint16_t ms) {
  if (gPause)
    gPause(ms);
  else
    WaitMs(ms);
}

// The retry rule shared by the six retrying operations: an attempt refused with code 5 is tried again after a
// pause, up to RetryCount attempts; any other outcome ends the loop at once.
template <typename Attempt>
bool Retry(Attempt attempt) {
  uint16_t code = kFileAccessDenied;
  for (uint16_t tries = 0; tries < RetryCount && code == kFileAccessDenied;) {
    code = attempt();
    LastFileError = code;
    ++tries;
    if (code == kFileAccessDenied) Pause(RetryDelayMs);
  }
  return code == kFileOk;
}

int AccessFlags(uint8_t mode) {
  switch (mode & 3) {
    case 0:
      return O_RDONLY;
    case 1:
      return O_WRONLY;
    default:
      return O_RDWR;
  }
}

}  // namespace

uint16_t OpenRegular(FileSystem& files, const std::string& name, int flags, int& fdOut, FileStatus* statusOut) {
  if (HasZeroByte(name)) return (flags & O_CREAT) ? kFileInvalidArgument : kFileNotFound;
  // A run with more rights than the board's user follows only the links it may, and creates only where that user may.
  if (const int err = MayOpenForBoard(files, name, flags); err != 0) return FileErrorFromErrno(err);
  int fd = -1;
  // O_EXCL with O_CREAT refuses any name that exists (a link too): a descriptor means a new regular file, where
  // nothing can block, so neither the kind nor the blocking mode needs looking at.
  const bool created = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  int err = files.Open(name, flags | O_CLOEXEC | (created ? 0 : O_NONBLOCK), 0666, fd);
  if (err == EROFS && (flags & O_ACCMODE) == O_RDWR && !(flags & O_CREAT))
    err = files.Open(name, (flags & ~O_ACCMODE) | O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, fd);
  if (err != 0) {
    NoteFileFailure((flags & O_CREAT) ? "create" : "open", name, err);
    return FileErrorFromErrno(err);
  }
  if (created) {
    fdOut = fd;
    return kFileOk;
  }
  FileStatus st;
  if ((err = files.Status(fd, st)) != 0) {
    NoteFileFailure("stat", name, err);
    files.Close(fd);
    return FileErrorFromErrno(err);
  }
  if (st.kind != FileStatus::Kind::kRegular) {
    const bool dir = st.kind == FileStatus::Kind::kDirectory;
    NoteFileFailure("open", name, EISDIR, dir ? nullptr : "not a regular file");
    files.Close(fd);
    return dir ? kFileAccessDenied : kFileNotRegular;
  }
  // Back to blocking I/O: of the flags F_SETFL sets, only O_NONBLOCK was added to the caller's.
  files.SetStatusFlags(fd, flags & (O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME));
  fdOut = fd;
  if (statusOut) *statusOut = st;
  return kFileOk;
}

namespace {

uint16_t OpenInto(FileHandle& f, uint16_t recSize, int flags) {
  if (f.IsOpen()) CloseFile(f);
  f.Name = CutFileName(f.Name);
  int fd = -1;
  uint16_t code = OpenRegular(*f.Files, f.Name, flags, fd);
  if (code != kFileOk) return code;
  f.Fd = fd;
  f.RecSize = recSize == 0 ? 1 : recSize;
  f.Position = 0;
  return kFileOk;
}

// Reads or writes until n bytes are done, the end of the file is met, or an error stops it.
// Returns the bytes moved; err receives the error number of a failure (0 if none).
int64_t ReadFully(FileSystem& files, int fd, void* buffer, int64_t n, int64_t at, int& err) {
  err = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < n) {
    size_t got = 0;
    if ((err = files.Read(fd, p + done, static_cast<size_t>(n - done), at + done, got)) != 0 || got == 0) break;
    done += static_cast<int64_t>(got);
  }
  return done;
}

int64_t WriteFully(FileSystem& files, int fd, const void* buffer, int64_t n, int64_t at, int& err) {
  err = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < n) {
    size_t put = 0;
    if ((err = files.Write(fd, p + done, static_cast<size_t>(n - done), at + done, put)) != 0) break;
    if (put == 0) {
      err = EIO;
      break;
    }
    done += static_cast<int64_t>(put);
  }
  return done;
}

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

uint16_t FileErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kFileOk;
    case ENOENT:
      return kFileNotFound;
    case ENAMETOOLONG:
      return kFileNameTooLong;
    case ENFILE:
    case EMFILE:
      return kFileTooManyOpen;
    case EACCES:
    case EBUSY:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY:
      return kFileAccessDenied;
    case EBADF:
      return kFileBadHandle;
    case EINTR:
    case EIO:
    case EAGAIN:
    case ENOSPC:
    case EPIPE:
      return kFileWriteFailure;
    case ENOMEM:
    case EFAULT:
      return kFileOutOfMemory;
    case EINVAL:
      return kFileInvalidArgument;
    default:
      return static_cast<uint16_t>(err);
  }
}

void SetPauseFunction(PauseFunction pause) { gPause = pause; }

bool HasZeroByte(const std::string& name) { return name.find('\0') != std::string::npos; }

std::string CutFileName(std::string name) {
  if (name.size() > kMaxFileName) name.resize(kMaxFileName);
  return name;
}

FileHandle::~FileHandle() {
  if (Fd >= 0) Files->Close(Fd);
}

bool OpenFileRetry(FileHandle& f, uint16_t recSize, uint8_t mode) {
  return Retry([&] { return OpenInto(f, recSize, AccessFlags(mode)); });
}

bool CreateFileRetry(FileHandle& f, uint16_t recSize, uint8_t /*mode*/) {
  return Retry([&] { return OpenInto(f, recSize, O_RDWR | O_CREAT | O_TRUNC); });
}

bool SeekRetry(FileHandle& f, int32_t recordIndex) {
  return Retry([&]() -> uint16_t {
    if (!f.IsOpen()) return kFileBadHandle;
    if (recordIndex < 0) return kFileInvalidArgument;
    f.Position = static_cast<int64_t>(recordIndex) * f.RecSize;
    return kFileOk;
  });
}

bool ReadRetry(FileHandle& f, void* buffer, int32_t count, int32_t& countRead) {
  countRead = 0;
  return Retry([&]() -> uint16_t {
    if (!f.IsOpen()) return kFileBadHandle;
    if (count <= 0) return kFileOk;
    int err = 0;
    int64_t want = static_cast<int64_t>(count) * f.RecSize;
    int64_t got = ReadFully(*f.Files, f.Fd, buffer, want, f.Position, err);
    if (got == 0 && err != 0) return NoteFileFailureCode("read", f.Name, err);
    countRead = static_cast<int32_t>(got / f.RecSize);
    f.Position += got;
    return kFileOk;
  });
}

bool WriteRetry(FileHandle& f, const void* buffer, int32_t count, int32_t& countWritten) {
  countWritten = 0;
  return Retry([&]() -> uint16_t {
    if (!f.IsOpen()) return kFileBadHandle;
    if (count <= 0) return kFileOk;
    int err = 0;
    int64_t want = static_cast<int64_t>(count) * f.RecSize;
    int64_t put = WriteFully(*f.Files, f.Fd, buffer, want, f.Position, err);
    if (put == 0 && err != 0) return NoteFileFailureCode("write", f.Name, err);
    countWritten = static_cast<int32_t>(put / f.RecSize);
    f.Position += put;
    return kFileOk;
  });
}

bool ReadRecordRetry(FileHandle& f, void* buffer) {
  return Retry([&]() -> uint16_t {
    if (!f.IsOpen()) return kFileBadHandle;
    int err = 0;
    int64_t got = ReadFully(*f.Files, f.Fd, buffer, f.RecSize, f.Position, err);
    if (got < f.RecSize) return err != 0 ? NoteFileFailureCode("read", f.Name, err) : kFileShortRead;
    f.Position += got;
    return kFileOk;
  });
}

uint16_t CloseFile(FileHandle& f) {
  if (!f.IsOpen()) return kFileOk;
  const int err = f.Files->Close(f.Fd);
  f.Fd = -1;
  return err == 0 ? kFileOk : NoteFileFailureCode("close", f.Name, err);
}

int64_t FileSizeBytes(const FileHandle& f, int* errOut) {
  FileStatus st;
  const int err = f.IsOpen() ? f.Files->Status(f.Fd, st) : EBADF;
  if (errOut) *errOut = err;
  return err == 0 ? st.size : -1;
}

void WaitMs(uint16_t ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

NewFileOwner OwnerForNewFile(FileSystem& files, const std::string& name) {
  FileStatus st;
  if (HasZeroByte(name)) return {};
  if (files.StatusOf(name, true, st) == 0 && st.kind == FileStatus::Kind::kRegular) return OwnerReplacing(st);
  if (files.StatusOf(DirectoryOf(name), true, st) != 0) return {};
  return {.known = true, .replaces = false, .uid = st.owner, .gid = st.group, .mode = st.mode};
}

NewFileOwner OwnerReplacing(const FileStatus& replaced) {
  return {.known = true, .replaces = true, .uid = replaced.owner, .gid = replaced.group, .mode = replaced.mode};
}

void GiveOwner(FileSystem& files, int fd, const NewFileOwner& owner) {
  FileStatus now;
  if (!owner.known || files.Status(fd, now) != 0) return;
  constexpr uint32_t kKeep = static_cast<uint32_t>(-1);
  const uint32_t uid = owner.uid == now.owner ? kKeep : owner.uid;
  const uint32_t gid = owner.gid == now.group ? kKeep : owner.gid;
  // Not root: the owner stays, the group may still be given where the process is one of its members.
  const bool newOwner = uid != kKeep || gid != kKeep;
  if (newOwner && files.SetOwner(fd, uid, gid) != 0 && uid != kKeep && gid != kKeep) files.SetOwner(fd, kKeep, gid);
  // A new entry's permissions come from its directory, not from the umask of whoever runs the updater.
  const uint32_t mode = owner.replaces                               ? owner.mode
                        : now.kind == FileStatus::Kind::kDirectory ? owner.mode & 02777
                                                                     : owner.mode & 0666;
  // After the owner: giving a file an owner clears its set-user-ID and set-group-ID bits. A file that kept its owner
  // and already has the mode needs no change.
  if (newOwner || now.mode != mode) files.SetMode(fd, mode);
}

bool CopyFile(FileSystem& files, const std::string& source, const std::string& target, bool keepTime,
              const std::string& ownerOf) {
  FileHandle in(files, source);
  uint16_t code = OpenInto(in, 1, O_RDWR);
  // What the copy holds is what the board's user could read, whoever runs it (board_rights.h).
  if (code == kFileOk) {
    if (const int err = ReopenForBoardUser(files, source, in.Fd); err != 0) code = FileErrorFromErrno(err);
  }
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
  std::vector<uint8_t> buffer(32768);
  int64_t at = 0;
  code = kFileOk;
  for (;;) {
    int err = 0;
    int64_t got = ReadFully(files, in.Fd, buffer.data(), static_cast<int64_t>(buffer.size()), at, err);
    if (got == 0 && err != 0) {
      code = NoteFileFailureCode("read", source, err);
      break;
    }
    if (got == 0) break;
    int64_t put = WriteFully(files, out.Fd, buffer.data(), got, at, err);
    if (put < got) {
      code = NoteFileFailureCode("write", target, err != 0 ? err : EIO);
      break;
    }
    at += got;
  }
  if (code == kFileOk && keepTime) files.SetModifiedTime(out.Fd, TimeOfDosStamp(stamp));
  CloseFile(in);
  uint16_t closeCode = CloseFile(out);
  if (code == kFileOk) code = closeCode;
  LastFileError = code;
  return code == kFileOk;
}

bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target,
                    const std::string& ownerOf) {
  return LinkFileAsCopy(files, source, target, OwnerForNewFile(files, ownerOf.empty() ? target : ownerOf));
}

bool LinkFileAsCopy(FileSystem& files, const std::string& source, const std::string& target,
                    const NewFileOwner& owner) {
  if (HasZeroByte(source) || HasZeroByte(target)) return false;
  FileStatus st;
  if (files.StatusOf(source, false, st) != 0 || st.kind != FileStatus::Kind::kRegular || st.links != 1) return false;
  // A second name keeps the old file's owner: where a copy would be given another, the caller copies.
  if (owner.known &&
      (st.owner != owner.uid || st.group != owner.gid || (owner.replaces && st.mode != owner.mode)))
    return false;
  if (MayWriteForBoard(files, target, "link") != 0) return false;
  return files.Link(source, target) == 0;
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

bool EraseFile(FileSystem& files, const std::string& name) {
  std::string n = CutFileName(name);
  if (HasZeroByte(n)) {
    LastFileError = kFileNotFound;
    return false;
  }
  FileStatus st;
  if (files.StatusOf(n, false, st) == 0 && st.kind == FileStatus::Kind::kDirectory) {
    LastFileError = kFileAccessDenied;
    return false;
  }
  const int err = files.Erase(n);
  LastFileError = err == 0 ? kFileOk : NoteFileFailureCode("erase", n, err);
  return LastFileError == kFileOk;
}

bool FileExists(FileSystem& files, const std::string& name) {
  if (HasZeroByte(name)) return false;
  FileStatus st;
  return files.StatusOf(CutFileName(name), true, st) == 0;
}

bool NamesNoFile(FileSystem& files, const std::string& name) {
  if (HasZeroByte(name)) return true;
  FileStatus st;
  const int err = files.StatusOf(CutFileName(name), true, st);
  if (err == 0) return st.kind != FileStatus::Kind::kRegular;
  // What stat cannot tell either (a directory on the way that may not be searched, an I/O error) may be a file.
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
}

bool OpenFailedOnAFile(FileSystem& files, const std::string& name, uint16_t code) {
  if (code == kFileOk || code == kFileNotFound || code == kFileNotRegular) return false;
  return !NamesNoFile(files, name);
}

bool DirExists(FileSystem& files, const std::string& path) {
  if (path.empty() || HasZeroByte(path)) return false;
  std::string p = WithoutTrailingSlashes(path);
  p += p == "/" ? "." : "/.";
  FileStatus st;
  return files.StatusOf(p, true, st) == 0 && st.kind == FileStatus::Kind::kDirectory;
}

bool MakeMissingDirectories(FileSystem& files, const std::string& path,
                            const std::function<bool(const std::string& dir)>& make) {
  const std::string full = AddTrailingSlash(path);
  if (DirExists(files, full)) return true;
  if (HasZeroByte(full)) return false;
  std::string prefix;
  for (size_t start = 0; start < full.size();) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size() - 1;
    prefix.append(full, start, slash - start + 1);
    start = slash + 1;
    if (!DirExists(files, prefix) && !make(prefix)) return false;
  }
  return true;
}

bool CreateDirPath(FileSystem& files, const std::string& path) {
  return MakeMissingDirectories(files, path, [&files](const std::string& dir) {
    const int err = files.MakeDirectory(dir, 0777);
    if (err == 0) return true;
    NoteFileFailure("create directory", dir, err);
    return false;
  });
}

bool RemoveDir(FileSystem& files, const std::string& path) {
  if (HasZeroByte(path)) return false;
  std::string p = WithoutTrailingSlashes(path);
  if (p != "/") p += "/";
  return files.RemoveDirectory(p) == 0;
}

void DeleteFilesExcept(FileSystem& files, const std::string& directory, const std::string& keep) {
  const std::string keepUpper = UpperCaseText(keep);
  if (HasZeroByte(directory)) return;
  std::vector<ListedEntry> entries;
  files.List(directory, entries);  // what a listing cut short by an error names is still erased
  std::vector<std::string> victims;
  for (const auto& e : entries) {
    const std::string& name = e.name;
    if (name.empty() || name[0] == '.') continue;
    if (DirExists(files, directory + name)) continue;
    if (!keep.empty() && UpperCaseText(name) == keepUpper) continue;
    victims.push_back(name);
  }
  for (const auto& name : victims) EraseFile(files, directory + name);
}

std::string AddTrailingSlash(const std::string& path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path;
  return path + "/";
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool PathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string StripExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace kelvor
