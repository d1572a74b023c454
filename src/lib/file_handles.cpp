#include "lib/file_handles.h"

#include <fcntl.h>

#include <cerrno>

#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/paths.h"

namespace kelvor {

namespace {

// Only the low two bits count: 66 & 3 is 2, so the shared mode opens as O_RDWR, and so does 3.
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
  // Back to blocking I/O: of the flags F_SETFL sets, only O_NONBLOCK was added to the caller's (unless the caller
  // asked for it too: a probe that reads nothing).
  if (!(flags & O_NONBLOCK)) files.SetStatusFlags(fd, flags & (O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME));
  fdOut = fd;
  if (statusOut) *statusOut = st;
  return kFileOk;
}

uint16_t OpenInto(FileHandle& f, uint16_t recSize, int flags) {
  if (f.IsOpen()) CloseFile(f);
  f.Name = CutFileName(f.Name);
  int fd = -1;
  uint16_t code = OpenRegular(*f.Files, f.Name, flags, fd);
  if (code != kFileOk) return code;
  // Set only on success, so a failed open leaves the handle closed.
  f.Fd = fd;
  // Never 0, because the transfers divide by RecSize.
  f.RecSize = recSize == 0 ? 1 : recSize;
  f.Position = 0;
  return kFileOk;
}

int64_t ReadFully(FileSystem& files, int fd, void* buffer, int64_t n, int64_t at, int& err) {
  err = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < n) {
    size_t got = 0;
    // No bytes without an error means end of file. An error after some bytes leaves both a
    // positive result and err set.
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
    // Without this, a write that moves nothing and reports no error would loop forever.
    if (put == 0) {
      err = EIO;
      break;
    }
    done += static_cast<int64_t>(put);
  }
  return done;
}

FileHandle::~FileHandle() {
  // The result of closing is lost here; a caller that needs it calls CloseFile first.
  if (Fd >= 0) Files->Close(Fd);
}

bool OpenFileRetry(FileHandle& f, uint16_t recSize, uint8_t mode) {
  return Retry([&] { return OpenInto(f, recSize, AccessFlags(mode)); });
}

bool CreateFileRetry(FileHandle& f, uint16_t recSize, uint8_t /*mode*/) {
  // The mode is ignored: the file opens for reading and writing, and existing content is dropped.
  return Retry([&] { return OpenInto(f, recSize, O_RDWR | O_CREAT | O_TRUNC); });
}

bool SeekRetry(FileHandle& f, int32_t recordIndex) {
  return Retry([&]() -> uint16_t {
    if (!f.IsOpen()) return kFileBadHandle;
    if (recordIndex < 0) return kFileInvalidArgument;
    // Widened before multiplying: record 70000 of 40000 bytes starts at 2800000000, beyond 32
    // bits.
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
    // Only whole records are counted, but Position moves by bytes: with RecSize 100, 250 bytes
    // give a count of 2 and advance 250.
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
    // An error after some bytes still returns true, so callers must compare countWritten with
    // count.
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
    // Unlike ReadRetry, a partial record fails, and Position stays at its start.
    if (got < f.RecSize) return err != 0 ? NoteFileFailureCode("read", f.Name, err) : kFileShortRead;
    f.Position += got;
    return kFileOk;
  });
}

uint16_t CloseFile(FileHandle& f) {
  if (!f.IsOpen()) return kFileOk;
  const int err = f.Files->Close(f.Fd);
  // Cleared even when closing fails, since the number may soon belong to another file.
  f.Fd = -1;
  return err == 0 ? kFileOk : NoteFileFailureCode("close", f.Name, err);
}

int64_t FileSizeBytes(const FileHandle& f, int* errOut) {
  FileStatus st;
  const int err = f.IsOpen() ? f.Files->Status(f.Fd, st) : EBADF;
  if (errOut) *errOut = err;
  return err == 0 ? st.size : -1;
}

}  // namespace kelvor
