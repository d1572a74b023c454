// The one door to the file system. Every file operation of the program goes through a FileSystem: the buffered
// readers and writers, the file layer's primitives, the transaction and its journal, and the conversions. Each
// operation makes one attempt and returns 0 or the platform's error number (an errno value); nothing throws and
// nothing prints. The file layer maps the numbers onto its own codes and keeps its retry rule on top.
//
// PosixFileSystem (lib/posix_file_system.h) is the program's own and the only code of src/ that calls the system's
// file functions. Tests and
// the fuzz target pass their own (a fault-injecting one that wraps it, or one that watches every path); a wrapper
// derives from ForwardingFileSystem (lib/forwarding_file_system.h) and overrides only what it changes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvor {

struct FileStatus {
  enum class Kind : uint8_t { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;
  uint64_t device = 0, inode = 0;
  uint64_t links = 0;
  uint32_t mode = 0;  // permission bits, with setuid, setgid and sticky
  uint32_t owner = 0, group = 0;
  int64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
  // The times to the nanosecond, as a restore puts them back.
  int64_t modifiedNs = 0, accessed = 0, accessedNs = 0;
  // When the inode was made, where the file system tells (0 where it does not): with device and inode, what tells a
  // directory from one made later under a number the file system gave again.
  int64_t born = 0, bornNs = 0;
};

// What the file system holding a path has room for, as available to the process (statvfs).
struct SpaceStatus {
  uint64_t blockSize = 0;        // the unit of the block counts (f_frsize)
  uint64_t blocksAvailable = 0;  // f_bavail
  uint64_t filesAvailable = 0;   // f_favail: inodes
};

struct ListedEntry {
  enum class Kind : uint8_t { kDirectory, kLink, kOther, kUnknown };  // as the listing tells it, without a lookup
  std::string name;
  Kind kind = Kind::kUnknown;
};

// Open flags: the platform's open(2) flags (O_RDONLY, O_CREAT, ...), which every implementation understands.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Descriptors.
  virtual int Open(const std::string& path, int flags, uint32_t createMode, int& fd) = 0;
  virtual int Close(int fd) = 0;
  // One read or write of up to n bytes at offset (or at the descriptor's position when offset < 0).
  virtual int Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) = 0;
  virtual int Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) = 0;
  virtual int Status(int fd, FileStatus& status) = 0;
  virtual int SetStatusFlags(int fd, int flags) = 0;  // fcntl F_SETFL
  virtual int Sync(int fd) = 0;                       // content and metadata durable
  virtual int StartWriteback(int fd) = 0;             // begins writing dirty pages, waits for nothing
  virtual int WaitWriteback(int fd) = 0;              // writes back and waits; reports unseen writeback errors
  virtual int SyncFileSystem(int fd) = 0;             // everything of the file system that holds fd
  virtual int SetOwner(int fd, uint32_t owner, uint32_t group) = 0;  // (uint32_t)-1 keeps one of them
  virtual int SetMode(int fd, uint32_t mode) = 0;
  virtual int SetModifiedTime(int fd, int64_t seconds) = 0;  // the access time becomes the present time
  virtual int LockExclusive(int fd) = 0;                     // flock, without waiting

  // Names.
  virtual int StatusOf(const std::string& path, bool followLinks, FileStatus& status) = 0;
  virtual int Accessible(const std::string& path, int mode) = 0;  // access(2) modes
  virtual int RealPath(const std::string& path, std::string& resolved) = 0;
  virtual int CurrentDirectory(std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Link(const std::string& existing, const std::string& name) = 0;
  virtual int Erase(const std::string& path) = 0;  // unlink
  // The new directory has the permissions `mode` (less the set-group-ID bit, which it takes from its parent as the
  // system gives it), whatever the umask: changing them afterwards would drop an inherited set-group-ID bit where
  // the process is not in the directory's group.
  virtual int MakeDirectory(const std::string& path, uint32_t mode) = 0;
  virtual int RemoveDirectory(const std::string& path) = 0;
  // Every entry of the directory but "." and "..", in the order of the listing.
  virtual int List(const std::string& dir, std::vector<ListedEntry>& entries) = 0;
  // The room left on the file system that holds `path`.
  virtual int SpaceOf(const std::string& path, SpaceStatus& space) = 0;
  // The inode flags (FS_IOC_GETFLAGS: immutable, append-only, ...) of the regular file or directory at `path`, links
  // not followed: at least FS_IMMUTABLE_FL and FS_APPEND_FL, which a file system may report without the others.
  // ENOTTY for anything else, or where the file system keeps no such flags.
  virtual int InodeFlags(const std::string& path, uint32_t& flags) = 0;
  // How many names a file in the directory `dir` may have (pathconf _PC_LINK_MAX): 1 where the file system gives
  // no second names, -1 where it cannot tell (a second name may then be tried, and a refused one falls back to a
  // copy).
  virtual long MaxLinks(const std::string& dir) {
    (void)dir;
    return -1;
  }
  // Sets the access and modification times of `path` (links not followed), to the nanosecond (utimensat).
  virtual int SetTimes(const std::string& path, int64_t accessed, int64_t accessedNs, int64_t modified,
                       int64_t modifiedNs) {
    (void)path, (void)accessed, (void)accessedNs, (void)modified, (void)modifiedNs;
    return ENOSYS;
  }
  // Makes a symbolic link at `path` that holds `target` (symlink).
  virtual int MakeSymbolicLink(const std::string& target, const std::string& path) {
    (void)target, (void)path;
    return ENOSYS;
  }
  // What the symbolic link at `path` holds (readlink).
  virtual int ReadLink(const std::string& path, std::string& target) {
    (void)path, (void)target;
    return EINVAL;
  }

  // Rights. The user the process acts as (its effective user); kNoUser where a file system cannot tell.
  static constexpr uint32_t kNoUser = static_cast<uint32_t>(-1);
  virtual uint32_t ProcessUser() { return kNoUser; }
  // The user whose rights the files are used with now: the one ActAs() made the process act as, else ProcessUser().
  virtual uint32_t ActingUser() { return ProcessUser(); }
  // True when the process, with the rights it acts with now, may override file permissions: root, or a user with
  // the capabilities that do (reading, searching or writing what the permissions refuse, acting as any file's
  // owner); false while it acts as another user (ActAs).
  virtual bool ProcessOverridesPermissions() { return false; }
  // From now on every thread of the process (those it starts later too) opens, tests, makes, renames, erases,
  // links and changes files with the file-system identity of user `uid`: its group `gid`, the groups the user
  // belongs to, and none of the process's capabilities over files, so that the kernel checks every access as it
  // checks that user's own. ActAsProcess() gives every thread the process's rights back.
  virtual int ActAs(uint32_t uid, uint32_t gid) {
    (void)uid, (void)gid;
    return ENOSYS;
  }
  virtual void ActAsProcess() {}
  // While the process acts as another user: `use` runs on the calling thread with the process's own rights, and
  // the thread acts as that user again afterwards. Its result. Only two things are done so: giving a file the run
  // created, through its descriptor, the owner of the file it replaces, and looking at other processes in /proc.
  virtual int WithProcessRights(const std::function<int()>& use) { return use(); }
};

}  // namespace kelvor
