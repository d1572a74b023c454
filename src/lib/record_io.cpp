#include "lib/record_io.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_handles.h"
#include "lib/file_owner.h"
#include "lib/paths.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// A staged file is always a new one.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL;

}  // namespace

InputFile::InputFile(FileSystem& files, size_t bufferSize) : files_(files), buffer_(bufferSize ? bufferSize : 1) {}
InputFile::~InputFile() { Close(); }

uint16_t InputFile::Open(const std::string& path, bool readWrite) {
  Close();
  error_ = 0;
  eof_ = false;
  pos_ = count_ = 0;
  int fd = -1;
  status_ = FileStatus{};
  uint16_t code = OpenRegular(files_, CutFileName(path), readWrite ? O_RDWR : O_RDONLY, fd, &status_);
  if (code != kFileOk) return code;
  fd_ = fd;
  path_ = path;
  return kFileOk;
}

void InputFile::Close() {
  if (fd_ >= 0) files_.Close(fd_);
  fd_ = -1;
}

bool InputFile::Fill() {
  if (fd_ < 0 || eof_ || error_) return false;
  if (pos_ < count_) std::memmove(buffer_.data(), buffer_.data() + pos_, count_ - pos_);
  count_ -= pos_;
  pos_ = 0;
  if (count_ < buffer_.size()) {
    size_t got = 0;
    if (const int err = files_.Read(fd_, buffer_.data() + count_, buffer_.size() - count_, -1, got); err != 0) {
      error_ = NoteFileFailureCode("read", path_, err);
      return false;
    }
    if (got == 0) eof_ = true;
    count_ += got;
  }
  return true;
}

size_t InputFile::Read(void* dst, size_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  size_t done = 0;
  while (done < n) {
    // What is left to read fills the buffer at least: it is read where the caller wants it, not copied through it.
    if (pos_ == count_ && n - done >= buffer_.size() && fd_ >= 0 && !eof_ && !error_) {
      size_t got = 0;
      if (const int err = files_.Read(fd_, out + done, n - done, -1, got); err != 0) {
        error_ = NoteFileFailureCode("read", path_, err);
        break;
      }
      if (got == 0) eof_ = true;
      done += got;
      continue;
    }
    if (pos_ == count_ && !Fill()) break;
    if (pos_ == count_) break;
    size_t take = std::min(n - done, count_ - pos_);
    std::memcpy(out + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

bool InputFile::ReadRecord(void* dst, size_t n) { return Read(dst, n) == n && n > 0; }

bool InputFile::ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ == count_ && (!Fill() || pos_ == count_)) return any;
    any = true;
    uint8_t c = buffer_[pos_++];
    if (c == '\n') return true;
    if (c == '\r') {
      if (pos_ == count_) Fill();
      if (pos_ < count_ && buffer_[pos_] == '\n') ++pos_;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
}

OutputFile::OutputFile(Transaction& transaction, size_t bufferSize)
    : transaction_(transaction), files_(transaction.Files()), buffer_(bufferSize ? bufferSize : 1) {}
OutputFile::~OutputFile() { Abandon(); }

uint16_t OutputFile::Create(const std::string& target, const std::string& stagedName) {
  Abandon();
  error_ = 0;
  count_ = 0;
  target_ = CutFileName(target);
  staged_ = stagedName.empty() ? StagedNameFor(target_) : CutFileName(stagedName);
  if (HasZeroByte(target_)) {
    staged_.clear();
    error_ = kFileInvalidArgument;
    return error_;
  }
  // A directory where the target belongs cannot be replaced by the commit's rename.
  FileStatus found;
  if (!CanReplaceOrErase(files_, target_, &found, &targetLookup_)) return error_ = kFileAccessDenied;
  targetFound_ = found;
  // A regular file at the target (not a link) gives the owner at once; anything else is looked up as before.
  const NewFileOwner owner = found.kind == FileStatus::Kind::kRegular ? OwnerReplacing(files_, target_, found)
                                                                      : OwnerForNewFile(files_, target_);
  // The staged name is most often free. A file a stopped run left there is cleared only when the name is taken,
  // and the failure of the attempt after that is the one noted.
  int fd = -1;
  const int err = HasZeroByte(staged_) ? EINVAL : files_.Open(staged_, kCreateFlags | O_CLOEXEC, 0666, fd);
  if (err != 0) {
    // A staged file of this rung under the name is superseded with its operation; a stopped run's is cleared.
    if (err == EEXIST) transaction_.ClaimStagedName(staged_);
    error_ = OpenRegular(files_, staged_, kCreateFlags, fd);
    if (error_ != kFileOk) return error_;
  }
  GiveOwner(files_, fd, owner);
  fd_ = fd;
  return kFileOk;
}

bool OutputFile::WriteOut(const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t put = 0;
    const int err = files_.Write(fd_, data + done, n - done, -1, put);
    if (err != 0 || put == 0) {
      error_ = NoteFileFailureCode("write", staged_, err != 0 ? err : EIO);
      return false;
    }
    done += put;
  }
  return true;
}

bool OutputFile::Flush() {
  const size_t n = count_;
  count_ = 0;
  return WriteOut(buffer_.data(), n);
}

bool OutputFile::Write(const void* data, size_t n) {
  if (fd_ < 0 || error_) {
    if (!error_) error_ = kFileBadHandle;
    return false;
  }
  const auto* in = static_cast<const uint8_t*>(data);
  // A block at least as large as the buffer goes out as it is, without a copy into the buffer.
  if (n >= buffer_.size()) return Flush() && WriteOut(in, n);
  while (n > 0) {
    size_t take = std::min(n, buffer_.size() - count_);
    std::memcpy(buffer_.data() + count_, in, take);
    count_ += take;
    in += take;
    n -= take;
    if (count_ == buffer_.size() && !Flush()) return false;
  }
  return true;
}

uint16_t OutputFile::Finish() {
  if (fd_ < 0) return error_ ? error_ : kFileBadHandle;
  if (!error_) Flush();
  // Start writeback now; the commit's fsync then finds little left to do.
  if (!error_) files_.StartWriteback(fd_);
  if (const int err = files_.Close(fd_); err != 0 && !error_) error_ = NoteFileFailureCode("close", staged_, err);
  fd_ = -1;
  if (error_) {
    files_.Erase(staged_);
    staged_.clear();
    return error_;
  }
  transaction_.Replace(staged_, target_, true);  // Create() found the target replaceable
  transaction_.NoteTarget(target_, targetLookup_, targetFound_);
  staged_.clear();
  return kFileOk;
}

void OutputFile::Abandon() {
  if (fd_ >= 0) {
    files_.Close(fd_);
    fd_ = -1;
    files_.Erase(staged_);
  }
  staged_.clear();
}

uint16_t StageWholeFile(Transaction& transaction, const std::string& target, const std::string& content) {
  OutputFile out(transaction, content.size() + 1);
  uint16_t code = out.Create(target);
  if (code != kFileOk) return code;
  out.Write(content.data(), content.size());
  return out.Finish();
}

}  // namespace kelvor
