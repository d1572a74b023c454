// Streaming input and staged output for the conversions: one open per file, one system call per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/bytes.h"
#include "lib/file_system.h"

namespace kelvor {

class FileSystem;
class Transaction;

// A file read front to back through a buffer. Only regular files are accepted: a directory is refused with code 5,
// a FIFO or device fails with kFileNotRegular at once and never blocks. A single attempt, no retries.
class InputFile {
 public:
  explicit InputFile(FileSystem& files, size_t bufferSize = 65536);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens an existing file. readWrite asks for reading and writing access, as the record conversions open their old
  // files (a file the board cannot write is refused like the board's own open would be). Returns a file error code.
  uint16_t Open(const std::string& path, bool readWrite = false);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Copies exactly n bytes; false at the end of the file (a trailing piece shorter than n is not a record; its
  // bytes are left in dst) or on a read error (then Error() is set).
  bool ReadRecord(void* dst, size_t n);
  // Copies up to n bytes; returns the count (0 at the end or on an error).
  size_t Read(void* dst, size_t n);
  // Reads one text line (LF, CR LF or a lone CR ends it; the end is not included). False at the end of the file.
  bool ReadLine(std::string& line);
  // Size in bytes when opened.
  int64_t Size() const { return status_.size; }
  // The file's status when opened (device and inode name the file that was read).
  const FileStatus& Status() const { return status_; }
  uint16_t Error() const { return error_; }

 private:
  bool Fill();
  FileSystem& files_;
  int fd_ = -1;
  std::string path_;  // for the failure note of a read
  ScratchBytes buffer_;
  size_t pos_ = 0, count_ = 0;
  FileStatus status_;
  uint16_t error_ = 0;
  bool eof_ = false;
};

// A new file written beside its target and handed to the transaction it is made with, which renames it over the
// target at commit. It is written through the transaction's file system. Every failure is kept: Finish() is true only
// when every byte reached the file and closing succeeded.
class OutputFile {
 public:
  explicit OutputFile(Transaction& transaction, size_t bufferSize = 65536);
  ~OutputFile();  // an unfinished file is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates (or empties) the staged file: `stagedName` if given (for example "users.new"), else StagedNameFor(target).
  // The staged file takes the owner, group and permissions of the target when the target exists, else the owner and
  // group of the target's directory (OwnerForNewFile). Returns a file error code.
  uint16_t Create(const std::string& target, const std::string& stagedName = {});
  bool Write(const void* data, size_t n);
  // Flushes and closes; on success the replacement is recorded in the transaction. On failure the staged file
  // is removed and the error code is returned.
  uint16_t Finish();
  // Removes the staged file without recording anything.
  void Abandon();
  uint16_t Error() const { return error_; }
  const std::string& StagedPath() const { return staged_; }
  const std::string& Target() const { return target_; }

 private:
  bool Flush();
  bool WriteOut(const uint8_t* data, size_t n);
  Transaction& transaction_;
  FileSystem& files_;
  int fd_ = -1;
  std::string target_, staged_;
  FileStatus targetFound_;  // what Create() found at the target, and the look-up's result
  int targetLookup_ = 0;
  ScratchBytes buffer_;
  size_t count_ = 0;
  uint16_t error_ = 0;
};

// Writes a whole small file (a theme.ini, a reduced prompt file) through OutputFile; returns a file error code.
uint16_t StageWholeFile(Transaction& transaction, const std::string& target, const std::string& content);

}  // namespace kelvor
