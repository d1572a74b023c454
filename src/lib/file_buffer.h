// A record file read and written through one memory buffer: a whole buffer per system call instead of one call per
// record. Opening, positioning, reading and writing go through the retrying file layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/file_handles.h"

namespace kelvor {

// What Open does with the named file.
enum : uint8_t {
  kBufferOpenExisting = 1,    // open the existing file; fail if that is not possible
  kBufferOpenOrCreate = 2,    // open the existing file, or create it if there is none; never replace a file
  kBufferOpenForAppend = 3,   // as kBufferOpenOrCreate, positioned at the end of the file
  kBufferCreateTruncate = 4,  // create the file empty, truncating an existing one
};

class TFileBufferLE {
 public:
  // A closed object for files of `files` with a buffer of bufSize bytes (at least 1), allocated when a file is
  // opened.
  TFileBufferLE(FileSystem& files, int32_t bufSize);
  virtual ~TFileBufferLE();
  TFileBufferLE(const TFileBufferLE&) = delete;
  TFileBufferLE& operator=(const TFileBufferLE&) = delete;

  // Opens name (closing the file that is open first) with records of recSize bytes and fills the first buffer.
  // startPos, when not 0, is the byte offset to begin at and overrides the end of an append. False leaves the
  // object closed, with the reason in LastFileError.
  bool Open(const std::string& name, int32_t recSize, uint8_t disposition, uint8_t mode, int64_t startPos);
  // Writes out what is buffered and closes the file. Nothing happens on a closed object.
  void Close();

  // Copies up to count bytes at the position; returns how many were copied. A block that runs past the end of
  // the buffer is read again from the file from its first byte, up to the buffer's size.
  int32_t ReadBlock(void* destination, int32_t count);
  // True when a whole record was copied; a short record still leaves its bytes in destination.
  bool ReadRecord(void* destination);
  // Places count bytes at the position; they reach the file when the buffer overflows, a read refills the buffer,
  // or at Close.
  void WriteBlock(const void* source, int32_t count);
  void WriteRecord(const void* source);

  // True when nothing is left to read.
  bool Eof() const;

  // True when a write of buffered data (or closing the file) failed or stored fewer bytes than asked. It covers
  // every file the object has held since an Open on a closed object, so a reopen while open cannot hide a failure
  // of the file it closed. LastFileError holds the reason right after the failing operation.
  bool WriteFailed() const { return WriteFailure; }
  // True when a read failed after the retries of the file layer; the rest of the file then counts as absent (Eof
  // becomes true), so a read-until-Eof loop always ends. Covers the same files as WriteFailed.
  bool ReadFailed() const { return ReadFailure; }

  bool Opened() const { return IsOpen; }
  // The open file's descriptor (-1 when closed), for what the object does not do itself, such as giving the file
  // its owner.
  int Descriptor() const { return File.Fd; }
  int32_t RecordSize() const { return RecSize; }

 private:
  // Fills the buffer from the file's position; returns the code of a failed test for the end of the file, or 0.
  uint16_t FillBuffer();
  // Writes the buffer out at BufStart; false (and WriteFailure set) when not every byte reached the file.
  bool FlushBuffer();
  // Places the file at a byte offset; false (and a read or write failure for the caller to note) when it cannot.
  bool SeekTo(int64_t offset);
  void MarkReadFailure();

  int32_t RecSize = 1;
  int32_t BufSize;
  std::unique_ptr<uint8_t[]> Buffer;
  int32_t BufCount = 0;
  // Byte offsets are kept in 64 bits so that no sum overflows; the file layer refuses offsets past 2 GiB - 1,
  // and that refusal is a read or write failure here.
  int64_t BufStart = 0;
  int64_t BufEnd = 0;
  int32_t BufPos = 0;
  FileHandle File;
  bool AtFileEnd = false;
  bool Dirty = false;
  bool IsOpen = false;
  bool WriteFailure = false;
  bool ReadFailure = false;
};

}  // namespace kelvor
