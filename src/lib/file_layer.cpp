#include "lib/file_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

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

uint16_t OpenRegular(const std::string& name, int flags, int& fdOut, int64_t* sizeOut) {
  if (HasZeroByte(name)) return (flags & O_CREAT) ? kFileInvalidArgument : kFileNotFound;
  int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0 && errno == EROFS && (flags & O_ACCMODE) == O_RDWR && !(flags & O_CREAT))
    fd = ::open(name.c_str(), (flags & ~O_ACCMODE) | O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    NoteFileFailure((flags & O_CREAT) ? "create" : "open", name, errno);
    return FileErrorFromErrno(errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    NoteFileFailure("stat", name, err);
    ::close(fd);
    return FileErrorFromErrno(err);
  }
  if (!S_ISREG(st.st_mode)) {
    NoteFileFailure("open", name, EISDIR, S_ISDIR(st.st_mode) ? nullptr : "not a regular file");
    ::close(fd);
    return S_ISDIR(st.st_mode) ? kFileAccessDenied : kFileNotRegular;
  }
  // Back to blocking I/O: of the flags F_SETFL sets, only O_NONBLOCK was added to the caller's.
  ::fcntl(fd, F_SETFL, flags & (O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME));
  fdOut = fd;
  if (sizeOut) *sizeOut = st.st_size;
  return kFileOk;
}

namespace {

uint16_t OpenInto(FileHandle& f, uint16_t recSize, int flags) {
  if (f.IsOpen()) CloseFile(f);
  f.Name = CutFileName(f.Name);
  int fd = -1;
  uint16_t code = OpenRegular(f.Name, flags, fd);
  if (code != kFileOk) return code;
  f.Fd = fd;
  f.RecSize = recSize == 0 ? 1 : recSize;
  f.Position = 0;
  return kFileOk;
}

// Reads or writes until n bytes are done, the end of the file is met, or an error stops it.
// Returns the bytes moved; err receives the error number of a failure (0 if none).
int64_t ReadFully(int fd, void* buffer, int64_t n, int64_t at, int& err) {
  err = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, static_cast<size_t>(n - done), at + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

int64_t WriteFully(int fd, const void* buffer, int64_t n, int64_t at, int& err) {
  err = 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, static_cast<size_t>(n - done), at + done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (w == 0) {
      err = EIO;
      break;
    }
    done += w;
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
  if (Fd >= 0) ::close(Fd);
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
    int64_t got = ReadFully(f.Fd, buffer, want, f.Position, err);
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
    int64_t put = WriteFully(f.Fd, buffer, want, f.Position, err);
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
    int64_t got = ReadFully(f.Fd, buffer, f.RecSize, f.Position, err);
    if (got < f.RecSize) return err != 0 ? NoteFileFailureCode("read", f.Name, err) : kFileShortRead;
    f.Position += got;
    return kFileOk;
  });
}

uint16_t CloseFile(FileHandle& f) {
  if (!f.IsOpen()) return kFileOk;
  int rc = ::close(f.Fd);
  f.Fd = -1;
  return rc == 0 ? kFileOk : NoteFileFailureCode("close", f.Name, errno);
}

int64_t FileSizeBytes(const FileHandle& f) {
  struct stat st {};
  if (!f.IsOpen() || ::fstat(f.Fd, &st) != 0) return -1;
  return st.st_size;
}

void WaitMs(uint16_t ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

NewFileOwner OwnerForNewFile(const std::string& name) {
  NewFileOwner owner;
  struct stat st {};
  if (HasZeroByte(name)) return owner;
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    owner.replaces = true;
    owner.mode = st.st_mode & 07777;
  } else if (::stat(DirectoryOf(name).c_str(), &st) != 0) {
    return owner;
  }
  owner.known = true;
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  return owner;
}

void GiveOwner(int fd, const NewFileOwner& owner) {
  struct stat now {};
  if (!owner.known || ::fstat(fd, &now) != 0) return;
  constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
  constexpr gid_t kKeepGid = static_cast<gid_t>(-1);
  const uid_t uid = owner.uid == now.st_uid ? kKeepUid : owner.uid;
  const gid_t gid = owner.gid == now.st_gid ? kKeepGid : owner.gid;
  // Not root: the owner stays, the group may still be given where the process is one of its members.
  if ((uid != kKeepUid || gid != kKeepGid) && ::fchown(fd, uid, gid) != 0 && uid != kKeepUid && gid != kKeepGid)
    ::fchown(fd, kKeepUid, gid);
  // After the owner: giving a file an owner clears its set-user-ID and set-group-ID bits.
  if (owner.replaces) ::fchmod(fd, owner.mode);
}

bool CopyFile(const std::string& source, const std::string& target, bool keepTime, const std::string& ownerOf) {
  FileHandle in(source);
  uint16_t code = OpenInto(in, 1, O_RDWR);
  if (code != kFileOk) {
    LastFileError = code;
    return false;
  }
  uint32_t stamp = 0;
  if (keepTime) {
    struct stat st {};
    if (::fstat(in.Fd, &st) == 0) stamp = DosStampOfTime(st.st_mtime);
  }
  const NewFileOwner owner = OwnerForNewFile(ownerOf.empty() ? target : ownerOf);
  FileHandle out(target);
  code = OpenInto(out, 1, O_RDWR | O_CREAT | O_TRUNC);
  if (code != kFileOk) {
    LastFileError = code;
    return false;
  }
  GiveOwner(out.Fd, owner);
  std::vector<uint8_t> buffer(32768);
  int64_t at = 0;
  code = kFileOk;
  for (;;) {
    int err = 0;
    int64_t got = ReadFully(in.Fd, buffer.data(), static_cast<int64_t>(buffer.size()), at, err);
    if (got == 0 && err != 0) {
      code = NoteFileFailureCode("read", source, err);
      break;
    }
    if (got == 0) break;
    int64_t put = WriteFully(out.Fd, buffer.data(), got, at, err);
    if (put < got) {
      code = NoteFileFailureCode("write", target, err != 0 ? err : EIO);
      break;
    }
    at += got;
  }
  if (code == kFileOk && keepTime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = TimeOfDosStamp(stamp);
    times[1].tv_nsec = 0;
    ::futimens(out.Fd, times);
  }
  CloseFile(in);
  uint16_t closeCode = CloseFile(out);
  if (code == kFileOk) code = closeCode;
  LastFileError = code;
  return code == kFileOk;
}

bool LinkFileAsCopy(const std::string& source, const std::string& target, const std::string& ownerOf) {
  if (HasZeroByte(source) || HasZeroByte(target)) return false;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // A second name keeps the old file's owner: where a copy would be given another, the caller copies.
  const NewFileOwner owner = OwnerForNewFile(ownerOf.empty() ? target : ownerOf);
  if (owner.known && (st.st_uid != owner.uid || st.st_gid != owner.gid ||
                      (owner.replaces && (st.st_mode & 07777) != owner.mode)))
    return false;
  return ::link(source.c_str(), target.c_str()) == 0;
}

int32_t RenameFile(const std::string& oldName, const std::string& newName) {
  std::string from = CutFileName(oldName), to = CutFileName(newName);
  if (HasZeroByte(from) || HasZeroByte(to)) {
    LastFileError = HasZeroByte(from) ? kFileNotFound : kFileInvalidArgument;
    return LastFileError;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  // Another file system (or a refused rename): copy beside the target, then swap it in with one rename, so the
  // target is never gone before its replacement is complete.
  std::string beside = CutFileName(to + ".kvcopy");
  if (!CopyFile(from, beside, true, from)) {  // a file moved keeps its owner and permissions
    int32_t code = LastFileError;
    ::unlink(beside.c_str());
    return code;
  }
  if (::rename(beside.c_str(), to.c_str()) != 0) {
    int32_t code = NoteFileFailureCode("rename", beside, errno);
    ::unlink(beside.c_str());
    LastFileError = code;
    return code;
  }
  EraseFile(from);
  return 0;
}

bool EraseFile(const std::string& name) {
  std::string n = CutFileName(name);
  if (HasZeroByte(n)) {
    LastFileError = kFileNotFound;
    return false;
  }
  struct stat st {};
  if (::lstat(n.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    LastFileError = kFileAccessDenied;
    return false;
  }
  LastFileError = ::unlink(n.c_str()) == 0 ? kFileOk : NoteFileFailureCode("erase", n, errno);
  return LastFileError == kFileOk;
}

bool FileExists(const std::string& name) {
  if (HasZeroByte(name)) return false;
  struct stat st {};
  return ::stat(CutFileName(name).c_str(), &st) == 0;
}

bool OpenFailedOnAFile(const std::string& name, uint16_t code) {
  if (code == kFileOk || code == kFileNotFound || code == kFileNotRegular || HasZeroByte(name)) return false;
  struct stat st {};
  if (::stat(CutFileName(name).c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // What stat cannot tell either (a directory on the way that may not be searched, an I/O error) may be a file.
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG;
}

bool DirExists(const std::string& path) {
  if (path.empty() || HasZeroByte(path)) return false;
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += "/.";
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeMissingDirectories(const std::string& path, const std::function<bool(const std::string& dir)>& make) {
  const std::string full = AddTrailingSlash(path);
  if (DirExists(full)) return true;
  if (HasZeroByte(full)) return false;
  std::string prefix;
  for (size_t start = 0; start < full.size();) {
    size_t slash = full.find('/', start);
    if (slash == std::string::npos) slash = full.size() - 1;
    prefix.append(full, start, slash - start + 1);
    start = slash + 1;
    if (!DirExists(prefix) && !make(prefix)) return false;
  }
  return true;
}

bool CreateDirPath(const std::string& path) {
  return MakeMissingDirectories(path, [](const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    NoteFileFailure("create directory", dir, errno);
    return false;
  });
}

bool RemoveDir(const std::string& path) {
  if (HasZeroByte(path)) return false;
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += "/";
  return ::rmdir(p.c_str()) == 0;
}

void DeleteFilesExcept(const std::string& directory, const std::string& keep) {
  const std::string keepUpper = UpperCaseText(keep);
  if (HasZeroByte(directory)) return;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  std::vector<std::string> victims;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (DirExists(directory + name)) continue;
    if (!keep.empty() && UpperCaseText(name) == keepUpper) continue;
    victims.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : victims) EraseFile(directory + name);
}

std::string AddTrailingSlash(const std::string& path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path;
  return path + "/";
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string StripExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace kelvor
