// Open files of a file system: opening regular files (OpenRegular) and the record-wise operations on a FileHandle
// that retry a refusal for lack of access (file_errors.h). Every operation acts through the file system the handle
// was opened on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/file_system.h"

namespace kelvor {

// Open modes: low two bits give the access; the sharing bits have no effect here.
constexpr uint8_t kModeRead = 0;
constexpr uint8_t kModeWrite = 1;
constexpr uint8_t kModeReadWrite = 2;
constexpr uint8_t kModeReadWriteShared = 66;

// An open file of a file system. Positions and counts are in records of RecSize bytes.
class FileHandle {
 public:
  explicit FileHandle(FileSystem& files, std::string name = {}) : Files(&files), Name(std::move(name)) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  FileSystem* Files;
  std::string Name;
  uint16_t RecSize = 1;
  int Fd = -1;
  int64_t Position = 0;  // in bytes

  bool IsOpen() const { return Fd >= 0; }
};

// One attempt to open name with the given open(2) flags, never blocking (a FIFO where a data file belongs must not
// hang the run) and accepting regular files only: a directory is refused with code 5, like the platform refuses
// writing one, anything else fails with kFileNotRegular. On a read-only file system an open for reading and writing
// of an existing file falls back to reading. Returns a file error code; fdOut receives the descriptor and, when
// given, statusOut the file's status as the open found it. A file created with O_CREAT | O_EXCL is new and regular,
// so it is not looked at again (statusOut is left as it was).
uint16_t OpenRegular(FileSystem& files, const std::string& name, int flags, int& fdOut,
                     FileStatus* statusOut = nullptr);

bool OpenFileRetry(FileHandle& f, uint16_t recSize, uint8_t mode);
bool CreateFileRetry(FileHandle& f, uint16_t recSize, uint8_t mode);
bool SeekRetry(FileHandle& f, int32_t recordIndex);
bool ReadRetry(FileHandle& f, void* buffer, int32_t count, int32_t& countRead);
bool WriteRetry(FileHandle& f, const void* buffer, int32_t count, int32_t& countWritten);
bool ReadRecordRetry(FileHandle& f, void* buffer);
// Closes the file (not retried); returns the code of closing. Closing a closed handle returns 0.
uint16_t CloseFile(FileHandle& f);
// Size of the open file in bytes, or -1 (errOut, when given, receives the error number).
int64_t FileSizeBytes(const FileHandle& f, int* errOut = nullptr);

// One attempt to open f's name (cut to kMaxFileName) with the open(2) flags, as OpenRegular opens it; an open f is
// closed first. Returns a file error code.
uint16_t OpenInto(FileHandle& f, uint16_t recSize, int flags);
// Reads or writes until n bytes are done, the end of the file is met, or an error stops it.
// Returns the bytes moved; err receives the error number of a failure (0 if none).
int64_t ReadFully(FileSystem& files, int fd, void* buffer, int64_t n, int64_t at, int& err);
int64_t WriteFully(FileSystem& files, int fd, const void* buffer, int64_t n, int64_t at, int& err);

}  // namespace kelvor
