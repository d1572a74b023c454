#include "lib/file_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_handles.h"

namespace kelvor {

TFileBufferLE::TFileBufferLE(FileSystem& files, int32_t bufSize)
    : BufSize(std::max<int32_t>(bufSize, 1)), File(files) {}

TFileBufferLE::~TFileBufferLE() { Close(); }

bool TFileBufferLE::Open(const std::string& name, int32_t recSize, uint8_t disposition, uint8_t mode,
                         int64_t startPos) {
  RecSize = std::max<int32_t>(recSize, 1);  // a record of no bytes would never advance a read loop
  if (IsOpen) {
    Close();  // keeps a failure of the file it closes in WriteFailure
  } else {
    WriteFailure = false;
    ReadFailure = false;
  }

  File.Name = name;
  bool opened = false;
  switch (disposition) {
    case kBufferOpenExisting:
      opened = OpenFileRetry(File, 1, mode);
      break;
    case kBufferOpenOrCreate:
    case kBufferOpenForAppend:
      // An existing file that cannot be opened is never replaced by an empty one.
      opened = OpenFileRetry(File, 1, mode);
      if (!opened && !FileExists(*File.Files, File.Name)) opened = CreateFileRetry(File, 1, mode);
      break;
    case kBufferCreateTruncate:
      opened = CreateFileRetry(File, 1, mode);
      break;
    default:
      LastFileError = kFileInvalidArgument;
      break;
  }
  if (!opened) return false;

  auto fail = [this](int32_t code) {
    CloseFile(File);
    Buffer.reset();
    LastFileError = code;
    return false;
  };

  if (disposition == kBufferOpenForAppend) {
    const int64_t size = FileSizeBytes(File);
    if (size < 0) return fail(kFileBadHandle);
    if (!SeekTo(size)) return fail(LastFileError);
  }
  if (startPos != 0 && !SeekTo(startPos)) return fail(LastFileError);

  Buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(BufSize)]);
  if (!Buffer) return fail(kFileOutOfMemory);
  if (const uint16_t code = FillBuffer(); code != kFileOk) return fail(code);
  LastFileError = kFileOk;  // a failed read only leaves the buffer short; ReadFailure tells of it

  Dirty = false;
  IsOpen = true;
  return true;
}

void TFileBufferLE::Close() {
  if (!IsOpen) return;
  const bool flushed = !Dirty || FlushBuffer();
  const uint16_t closeCode = CloseFile(File);
  // The first failure is the one worth reporting: a close that succeeds must not hide a write that did not.
  if (flushed) LastFileError = closeCode;
  if (closeCode != kFileOk) WriteFailure = true;
  Buffer.reset();
  IsOpen = false;
}

bool TFileBufferLE::SeekTo(int64_t offset) {
  if (offset < 0 || offset > std::numeric_limits<int32_t>::max()) {
    LastFileError = kFileInvalidArgument;  // record files end below 2 GiB
    return false;
  }
  return SeekRetry(File, static_cast<int32_t>(offset));
}

void TFileBufferLE::MarkReadFailure() {
  ReadFailure = true;
  AtFileEnd = true;
}

uint16_t TFileBufferLE::FillBuffer() {
  const int64_t start = File.Position;
  int32_t got = 0;
  const bool readOk = ReadRetry(File, Buffer.get(), BufSize, got);
  BufCount = readOk ? got : 0;
  BufStart = start;
  BufEnd = start + BufCount;
  BufPos = 0;
  int err = 0;
  const int64_t size = FileSizeBytes(File, &err);
  if (size < 0) {
    const uint16_t code = err != 0 ? FileErrorFromErrno(err) : kFileBadHandle;
    MarkReadFailure();
    return code;
  }
  // The layer reads until the buffer is full or the file ends, so a read that comes back short before the size
  // says the file ends was stopped by an error. Either kind of failed read counts as the end of the file, so that
  // no read-until-Eof loop can run forever.
  const bool stoppedEarly = readOk && BufCount < BufSize && File.Position < size;
  if (!readOk || stoppedEarly) {
    MarkReadFailure();
  } else {
    AtFileEnd = File.Position >= size;
  }
  return kFileOk;
}

bool TFileBufferLE::FlushBuffer() {
  Dirty = false;
  if (BufCount <= 0) return true;
  int32_t written = 0;
  if (!SeekTo(BufStart) || !WriteRetry(File, Buffer.get(), BufCount, written)) {
    WriteFailure = true;
    return false;
  }
  if (written != BufCount) {
    LastFileError = kFileWriteFailure;
    WriteFailure = true;
    return false;
  }
  return true;
}

int32_t TFileBufferLE::ReadBlock(void* destination, int32_t count) {
  if (!IsOpen || count <= 0) return 0;
  int32_t n = count;
  if (static_cast<int64_t>(BufPos) + n > BufCount) {
    if (Dirty) FlushBuffer();
    if (AtFileEnd) {
      n = BufCount - BufPos;
    } else if (!SeekTo(BufStart + BufPos)) {
      MarkReadFailure();
      n = BufCount - BufPos;
    } else {
      // The block is read again from its own first byte; bytes are never joined from two fills.
      n = std::min(n, BufSize);
      FillBuffer();  // a failure has already been counted as the end of the file
      n = std::min(n, BufCount);
    }
  }
  if (n > 0) std::memcpy(destination, Buffer.get() + BufPos, static_cast<size_t>(n));
  BufPos += n;
  return n;
}

bool TFileBufferLE::ReadRecord(void* destination) { return ReadBlock(destination, RecSize) == RecSize; }

void TFileBufferLE::WriteBlock(const void* source, int32_t count) {
  if (!IsOpen || count <= 0) return;
  const auto* bytes = static_cast<const uint8_t*>(source);
  int32_t n = count;
  // A block larger than the buffer goes out a full buffer at a time, so no write can run past the buffer.
  while (n > BufSize - BufPos) {
    const int32_t room = BufSize - BufPos;
    std::memcpy(Buffer.get() + BufPos, bytes, static_cast<size_t>(room));
    bytes += room;
    n -= room;
    BufCount = BufSize;
    FlushBuffer();
    // The next buffer is not filled from the file: only the bytes written into it are valid and written out.
    BufStart += BufSize;
    BufPos = 0;
    BufCount = 0;
    BufEnd = BufStart;
    const int64_t size = FileSizeBytes(File);
    AtFileEnd = size < 0 || BufStart >= size;
  }
  std::memcpy(Buffer.get() + BufPos, bytes, static_cast<size_t>(n));
  BufPos += n;
  if (BufPos > BufCount) BufCount = BufPos;
  if (BufStart + BufPos > BufEnd) BufEnd = BufStart + BufPos;
  Dirty = true;
}

void TFileBufferLE::WriteRecord(const void* source) { WriteBlock(source, RecSize); }

bool TFileBufferLE::Eof() const { return !IsOpen || (BufStart + BufPos >= BufEnd && AtFileEnd); }

}  // namespace kelvor
