// The file system the fuzz target hands the program: the process's own, watched while a run is in progress. A path
// opened for writing, created, renamed, linked, removed, or a descriptor changed in its owner, permissions or times,
// is normalized (a relative one against the current directory) and must lie inside the board; otherwise the call is
// refused and the run ends as a finding before anything outside happens.
//
// The program reaches the system's file functions only through the file system it is handed;
// tests/fuzz/check_confined.sh checks the program's objects for that.
#pragma once

#include <string>

#include "lib/file_system.h"

namespace kvfuzz {

struct WatchArea {
  std::string root;      // the temporary directory (no trailing "/")
  std::string realRoot;  // the same with symlinks resolved, for paths read back from /proc/self/fd
  std::string boardDir;  // the board (no trailing "/")
};

class WatchingFileSystem final : public kelvor::FileSystem {
 public:
  explicit WatchingFileSystem(kelvor::FileSystem& inner) : inner_(inner) {}

  void StartWatch(const WatchArea& area);
  void StopWatch() { watching_ = false; }

  int Open(const std::string& path, int flags, uint32_t createMode, int& fd) override;
  int Close(int fd) override { return inner_.Close(fd); }
  int Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) override {
    return inner_.Read(fd, buffer, n, offset, got);
  }
  int Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) override {
    return inner_.Write(fd, buffer, n, offset, put);
  }
  int Status(int fd, kelvor::FileStatus& status) override { return inner_.Status(fd, status); }
  int SetStatusFlags(int fd, int flags) override { return inner_.SetStatusFlags(fd, flags); }
  // Durability is out of the fuzz target's sight, and each sync costs milliseconds: they do nothing, but a
  // descriptor that is not open still fails as it would.
  int Sync(int fd) override { return Unsynced(fd); }
  int StartWriteback(int fd) override { return Unsynced(fd); }
  int WaitWriteback(int fd) override { return Unsynced(fd); }
  int SyncFileSystem(int fd) override { return inner_.SyncFileSystem(fd); }
  int SetOwner(int fd, uint32_t owner, uint32_t group) override;
  int SetMode(int fd, uint32_t mode) override;
  int SetModifiedTime(int fd, int64_t seconds) override;
  int LockExclusive(int fd) override { return inner_.LockExclusive(fd); }

  int StatusOf(const std::string& path, bool followLinks, kelvor::FileStatus& status) override {
    return inner_.StatusOf(path, followLinks, status);
  }
  int Accessible(const std::string& path, int mode) override { return inner_.Accessible(path, mode); }
  int RealPath(const std::string& path, std::string& resolved) override { return inner_.RealPath(path, resolved); }
  int CurrentDirectory(std::string& path) override { return inner_.CurrentDirectory(path); }
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& existing, const std::string& name) override;
  int Erase(const std::string& path) override;
  int MakeDirectory(const std::string& path, uint32_t mode) override;
  int RemoveDirectory(const std::string& path) override;
  int List(const std::string& dir, std::vector<kelvor::ListedEntry>& entries) override {
    return inner_.List(dir, entries);
  }
  int SpaceOf(const std::string& path, kelvor::SpaceStatus& space) override { return inner_.SpaceOf(path, space); }
  int InodeFlags(const std::string& path, uint32_t& flags) override { return inner_.InodeFlags(path, flags); }

 private:
  int Unsynced(int fd);
  void Check(const char* call, const std::string& path);
  void CheckFd(const char* call, int fd);
  [[noreturn]] void Outside(const char* call, const std::string& given, const std::string& normalized, bool real);

  kelvor::FileSystem& inner_;
  bool watching_ = false;
  WatchArea area_;
  std::string realBoardDir_;
};

}  // namespace kvfuzz
