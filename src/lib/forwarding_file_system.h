// A file system that hands every operation to another one. Test and wrapping file systems derive from it and
// override only the operations they change.
#pragma once

#include <string>
#include <vector>

#include "lib/file_system.h"

namespace kelvor {

class ForwardingFileSystem : public FileSystem {
 public:
  // Keeps a reference and takes no ownership, so `inner` must outlive this object.
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  int Open(const std::string& path, int flags, uint32_t createMode, int& fd) override {
    return inner_.Open(path, flags, createMode, fd);
  }
  int Close(int fd) override { return inner_.Close(fd); }
  int Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) override {
    return inner_.Read(fd, buffer, n, offset, got);
  }
  // A short write comes through as it is: 0 returned with `put` below n. ApplyOps compares `put`
  // with the size it asked for and takes a difference as EIO.
  int Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) override {
    return inner_.Write(fd, buffer, n, offset, put);
  }
  int Status(int fd, FileStatus& status) override { return inner_.Status(fd, status); }
  int SetStatusFlags(int fd, int flags) override { return inner_.SetStatusFlags(fd, flags); }
  int Sync(int fd) override { return inner_.Sync(fd); }
  int StartWriteback(int fd) override { return inner_.StartWriteback(fd); }
  int WaitWriteback(int fd) override { return inner_.WaitWriteback(fd); }
  int SyncFileSystem(int fd) override { return inner_.SyncFileSystem(fd); }
  // The keep value (uint32_t)-1 passes through untouched; GiveOwner relies on it to change the
  // group alone.
  int SetOwner(int fd, uint32_t owner, uint32_t group) override { return inner_.SetOwner(fd, owner, group); }
  int SetMode(int fd, uint32_t mode) override { return inner_.SetMode(fd, mode); }
  int SetModifiedTime(int fd, int64_t seconds) override { return inner_.SetModifiedTime(fd, seconds); }
  int LockExclusive(int fd) override { return inner_.LockExclusive(fd); }

  int StatusOf(const std::string& path, bool followLinks, FileStatus& status) override {
    return inner_.StatusOf(path, followLinks, status);
  }
  int Accessible(const std::string& path, int mode) override { return inner_.Accessible(path, mode); }
  int RealPath(const std::string& path, std::string& resolved) override { return inner_.RealPath(path, resolved); }
  int CurrentDirectory(std::string& path) override { return inner_.CurrentDirectory(path); }
  int Rename(const std::string& from, const std::string& to) override { return inner_.Rename(from, to); }
  int Link(const std::string& existing, const std::string& name) override { return inner_.Link(existing, name); }
  int Erase(const std::string& path) override { return inner_.Erase(path); }
  int MakeDirectory(const std::string& path, uint32_t mode) override { return inner_.MakeDirectory(path, mode); }
  int RemoveDirectory(const std::string& path) override { return inner_.RemoveDirectory(path); }
  int List(const std::string& dir, std::vector<ListedEntry>& entries) override { return inner_.List(dir, entries); }
  int SpaceOf(const std::string& path, SpaceStatus& space) override { return inner_.SpaceOf(path, space); }
  int InodeFlags(const std::string& path, uint32_t& flags) override { return inner_.InodeFlags(path, flags); }
  int ReadLink(const std::string& path, std::string& target) override { return inner_.ReadLink(path, target); }
  int MakeSymbolicLink(const std::string& target, const std::string& path) override {
    return inner_.MakeSymbolicLink(target, path);
  }
  long MaxLinks(const std::string& dir) override { return inner_.MaxLinks(dir); }
  int SetTimes(const std::string& path, int64_t accessed, int64_t accessedNs, int64_t modified,
               int64_t modifiedNs) override {
    return inner_.SetTimes(path, accessed, accessedNs, modified, modifiedNs);
  }

  uint32_t ProcessUser() override { return inner_.ProcessUser(); }
  uint32_t ActingUser() override { return inner_.ActingUser(); }
  bool ProcessOverridesPermissions() override { return inner_.ProcessOverridesPermissions(); }
  int ActAs(uint32_t uid, uint32_t gid) override { return inner_.ActAs(uid, gid); }
  void ActAsProcess() override { inner_.ActAsProcess(); }
  int WithProcessRights(const std::function<int()>& use) override { return inner_.WithProcessRights(use); }

 protected:
  // Protected, so that an override can do its own part and then call the real operation here.
  FileSystem& inner_;
};

}  // namespace kelvor
