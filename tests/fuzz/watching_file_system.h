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
#include "lib/forwarding_file_system.h"

namespace kvfuzz {

struct WatchArea {
  std::string root;      // the temporary directory (no trailing "/")
  std::string realRoot;  // the same with symlinks resolved, for paths read back from /proc/self/fd
  std::string boardDir;  // the board (no trailing "/")
};

class WatchingFileSystem final : public kelvor::ForwardingFileSystem {
 public:
  explicit WatchingFileSystem(kelvor::FileSystem& inner) : ForwardingFileSystem(inner) {}

  void StartWatch(const WatchArea& area);
  void StopWatch() { watching_ = false; }

  int Open(const std::string& path, int flags, uint32_t createMode, int& fd) override;
  // Durability is out of the fuzz target's sight, and each sync costs milliseconds: they do nothing, but a
  // descriptor that is not open still fails as it would.
  int Sync(int fd) override { return Unsynced(fd); }
  int StartWriteback(int fd) override { return Unsynced(fd); }
  int WaitWriteback(int fd) override { return Unsynced(fd); }
  int SetOwner(int fd, uint32_t owner, uint32_t group) override;
  int SetMode(int fd, uint32_t mode) override;
  int SetModifiedTime(int fd, int64_t seconds) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& existing, const std::string& name) override;
  int MakeSymbolicLink(const std::string& target, const std::string& path) override;
  int Erase(const std::string& path) override;
  int MakeDirectory(const std::string& path, uint32_t mode) override;
  int RemoveDirectory(const std::string& path) override;

 private:
  int Unsynced(int fd);
  void Check(const char* call, const std::string& path);
  void CheckFd(const char* call, int fd);
  [[noreturn]] void Outside(const char* call, const std::string& given, const std::string& normalized, bool real);

  bool watching_ = false;
  WatchArea area_;
  std::string realBoardDir_;
};

}  // namespace kvfuzz
