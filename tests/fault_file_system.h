// A file system for the tests that makes writes fail as a full disk would, also part-way through a file, without a
// process-wide limit or signal: it hands every operation to the process's own file system, and with
// LimitFileSize(n) no file written through it may grow beyond n bytes. A write that would cross the limit stores
// what fits (a short write); one that starts at or past it stores nothing and fails with EFBIG, as a file-size
// limit of the process would.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/file_system.h"
#include "lib/forwarding_file_system.h"
#include "lib/posix_file_system.h"

namespace kelvor::test {

class FaultFileSystem : public ForwardingFileSystem {
 public:
  explicit FaultFileSystem(FileSystem& inner = ProcessFileSystem()) : ForwardingFileSystem(inner) {}

  void LimitFileSize(int64_t bytes) { sizeLimit_ = bytes; }  // -1: no limit
  // Every Link fails with `err`, as on a file system without hard links (EPERM); 0: links are made.
  void RefuseLinks(int err) { linkError_ = err; }

  int Open(const std::string& path, int flags, uint32_t createMode, int& fd) override {
    const int err = inner_.Open(path, flags, createMode, fd);
    if (err == 0) positions_[fd] = {0, (flags & O_APPEND) != 0};
    return err;
  }
  int Close(int fd) override {
    positions_.erase(fd);
    return inner_.Close(fd);
  }
  int Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) override {
    const int err = inner_.Read(fd, buffer, n, offset, got);
    if (offset < 0) positions_[fd].at += static_cast<int64_t>(got);
    return err;
  }
  int Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) override {
    put = 0;
    Position& position = positions_[fd];
    int64_t at = offset;
    if (offset < 0) {
      at = position.at;
      FileStatus status;
      if (position.append && inner_.Status(fd, status) == 0) at = status.size;
    }
    if (sizeLimit_ >= 0 && n > 0) {
      if (at >= sizeLimit_) return EFBIG;
      if (at + static_cast<int64_t>(n) > sizeLimit_) n = static_cast<size_t>(sizeLimit_ - at);
    }
    const int err = inner_.Write(fd, buffer, n, offset, put);
    if (offset < 0) position.at = at + static_cast<int64_t>(put);
    return err;
  }
  int SetStatusFlags(int fd, int flags) override {
    const int err = inner_.SetStatusFlags(fd, flags);
    if (err == 0) positions_[fd].append = (flags & O_APPEND) != 0;
    return err;
  }
  int Link(const std::string& existing, const std::string& name) override {
    return linkError_ != 0 ? linkError_ : ForwardingFileSystem::Link(existing, name);
  }
  // A file system without hard links says so: one name a file.
  long MaxLinks(const std::string& dir) override { return linkError_ != 0 ? 1 : ForwardingFileSystem::MaxLinks(dir); }

 private:
  struct Position {
    int64_t at = 0;  // where the next read or write without an offset goes
    bool append = false;
  };

  int64_t sizeLimit_ = -1;
  int linkError_ = 0;
  std::map<int, Position> positions_;
};

}  // namespace kelvor::test
