// The file system of the process, through the POSIX calls: the only code of src/ that calls the system's file
// functions.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "lib/background_writeback.h"
#include "lib/file_system.h"
#include "lib/thread_rights.h"

namespace kelvor {

class PosixFileSystem final : public FileSystem {
 public:
  int Open(const std::string& path, int flags, uint32_t createMode, int& fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) override;
  int Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) override;
  int Status(int fd, FileStatus& status) override;
  int SetStatusFlags(int fd, int flags) override;
  int Sync(int fd) override;
  int StartWriteback(int fd) override;
  int WaitWriteback(int fd) override;
  int SyncFileSystem(int fd) override;
  int SetOwner(int fd, uint32_t owner, uint32_t group) override;
  int SetMode(int fd, uint32_t mode) override;
  int SetModifiedTime(int fd, int64_t seconds) override;
  int LockExclusive(int fd) override;
  int StatusOf(const std::string& path, bool followLinks, FileStatus& status) override;
  int Accessible(const std::string& path, int mode) override;
  int RealPath(const std::string& path, std::string& resolved) override;
  int CurrentDirectory(std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& existing, const std::string& name) override;
  int Erase(const std::string& path) override;
  int MakeDirectory(const std::string& path, uint32_t mode) override;
  int RemoveDirectory(const std::string& path) override;
  int List(const std::string& dir, std::vector<ListedEntry>& entries) override;
  int SpaceOf(const std::string& path, SpaceStatus& space) override;
  long MaxLinks(const std::string& dir) override;
  int SetTimes(const std::string& path, int64_t accessed, int64_t accessedNs, int64_t modified,
               int64_t modifiedNs) override;
  int ReadLink(const std::string& path, std::string& target) override;
  int MakeSymbolicLink(const std::string& target, const std::string& path) override;
  uint32_t ProcessUser() override;
  uint32_t ActingUser() override;
  bool ProcessOverridesPermissions() override;
  int ActAs(uint32_t uid, uint32_t gid) override;
  void ActAsProcess() override;
  int WithProcessRights(const std::function<int()>& use) override;
  int InodeFlags(const std::string& path, uint32_t& flags) override;

 private:
  friend class BackgroundWriteback;
  // The bare calls of the writeback thread (background_writeback.h), which StartWriteback and Sync would hand back
  // to it or wait for it on. Each returns 0 or the error number.
  int StartWritebackNow(int fd);        // begins writing dirty pages, without handing them to the thread
  int SyncData(int fd);                 // fdatasync
  int Duplicate(int fd, int& copy);     // the lowest free descriptor, close-on-exec, for the same file
  int OpenFilesLimit(uint64_t& limit);  // the process's limit of open files (RLIMIT_NOFILE)

  // Takes StartWriteback's work where it can; every call that makes data durable settles it first.
  BackgroundWriteback writeback_{*this};

  // The rights every thread acts with (ActAs): the user's, or none for the process's own. The writeback thread
  // takes them before each file it deals with (TakeCurrentRights), the others have them from the thread that made
  // the change; the process runs one board at a time.
  std::mutex rightsMutex_;
  std::optional<UserRights> actingAs_;
  OwnRights own_;                           // the calling thread's before ActAs
  std::atomic<uint64_t> rightsChanges_{0};  // counts the changes, so that a thread sees that it must follow
  // The writeback thread: takes the rights of the process now, when they changed since `seen`.
  void TakeCurrentRights(uint64_t& seen);
};

// The process's one instance.
FileSystem& ProcessFileSystem();

// The first step of the program, before anything is opened: each standard descriptor (0-2) that is closed gets
// /dev/null, so that the first data file opened cannot take its number and receive the progress lines.
void EnsureStandardDescriptors();

}  // namespace kelvor
