#include "lib/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kelvor {
namespace {

// Fits only calls that answer 0 for success, and must wrap the call directly, before anything else
// can change errno.
int Result(int rc) { return rc == 0 ? 0 : errno; }

void Fill(const struct stat& st, FileStatus& status) {
  status.kind = S_ISREG(st.st_mode)   ? FileStatus::Kind::kRegular
                : S_ISDIR(st.st_mode) ? FileStatus::Kind::kDirectory
                : S_ISLNK(st.st_mode) ? FileStatus::Kind::kLink
                                      : FileStatus::Kind::kOther;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.links = st.st_nlink;
  // Keeps the permission, set-id and sticky bits; the file type is already in `kind`.
  status.mode = st.st_mode & 07777;
  status.owner = st.st_uid;
  status.group = st.st_gid;
  status.size = st.st_size;
  status.modified = st.st_mtime;
  status.modifiedNs = st.st_mtim.tv_nsec;
  status.accessed = st.st_atim.tv_sec;
  status.accessedNs = st.st_atim.tv_nsec;
}

// statx, which also tells when the inode was made.
int StatusAt(int dirfd, const char* path, int flags, FileStatus& status) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
  struct stat st {};
  st.st_mode = sx.stx_mode;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
  Fill(st, status);
  if (sx.stx_mask & STATX_BTIME) {
    status.born = sx.stx_btime.tv_sec;
    status.bornNs = sx.stx_btime.tv_nsec;
  }
  return 0;
}

// Reading leaves a file's access time as it was where the owner allows it (O_NOATIME): a restore gives back the
// times the board's files had before the first run, and the run itself reads most of them.
int OpenKeepingAccessTime(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags | O_NOATIME, mode);
  if (fd >= 0 || errno != EPERM) return fd;
  return ::open(path, flags, mode);
}

}  // namespace

int PosixFileSystem::Open(const std::string& path, int flags, uint32_t createMode, int& fd) {
  fd = OpenKeepingAccessTime(path.c_str(), flags, static_cast<mode_t>(createMode));
  return fd >= 0 ? 0 : errno;
}
int PosixFileSystem::Close(int fd) { return Result(::close(fd)); }
int PosixFileSystem::Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) {
  for (;;) {
    const ssize_t r = offset < 0 ? ::read(fd, buffer, n) : ::pread(fd, buffer, n, offset);
    if (r < 0 && errno == EINTR) continue;
    got = r < 0 ? 0 : static_cast<size_t>(r);
    return r < 0 ? errno : 0;
  }
}
int PosixFileSystem::Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) {
  for (;;) {
    const ssize_t w = offset < 0 ? ::write(fd, buffer, n) : ::pwrite(fd, buffer, n, offset);
    if (w < 0 && errno == EINTR) continue;
    put = w < 0 ? 0 : static_cast<size_t>(w);
    return w < 0 ? errno : 0;
  }
}
int PosixFileSystem::Status(int fd, FileStatus& status) { return StatusAt(fd, "", AT_EMPTY_PATH, status); }
// O_NOATIME stays where the open took it (OpenKeepingAccessTime).
int PosixFileSystem::SetStatusFlags(int fd, int flags) {
  if (::fcntl(fd, F_SETFL, flags | O_NOATIME) == 0) return 0;
  return errno == EPERM && ::fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}
int PosixFileSystem::Sync(int fd) {
  if (const int err = writeback_.Settle(); err != 0) return err;
  return Result(::fsync(fd));
}
int PosixFileSystem::StartWriteback(int fd) {
  if (writeback_.Hand(fd)) return 0;
  return StartWritebackNow(fd);
}
int PosixFileSystem::StartWritebackNow(int fd) { return Result(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE)); }
int PosixFileSystem::SyncData(int fd) { return Result(::fdatasync(fd)); }
int PosixFileSystem::Duplicate(int fd, int& copy) {
  copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 ? 0 : errno;
}
int PosixFileSystem::OpenFilesLimit(uint64_t& limit) {
  struct rlimit current {};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return errno;
  limit = current.rlim_cur;
  return 0;
}
int PosixFileSystem::WaitWriteback(int fd) {
  if (const int err = writeback_.Settle(); err != 0) return err;
  return Result(
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER));
}
int PosixFileSystem::SyncFileSystem(int fd) {
  if (const int err = writeback_.Settle(); err != 0) return err;
  return Result(::syncfs(fd));
}
int PosixFileSystem::SetOwner(int fd, uint32_t owner, uint32_t group) {
  return Result(::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)));
}
int PosixFileSystem::SetMode(int fd, uint32_t mode) { return Result(::fchmod(fd, static_cast<mode_t>(mode))); }
int PosixFileSystem::SetModifiedTime(int fd, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return Result(::futimens(fd, times));
}
int PosixFileSystem::LockExclusive(int fd) { return Result(::flock(fd, LOCK_EX | LOCK_NB)); }

int PosixFileSystem::StatusOf(const std::string& path, bool followLinks, FileStatus& status) {
  return StatusAt(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, status);
}
// With the rights the process (or the thread, see ActAs) opens files with, not those of its real user.
int PosixFileSystem::Accessible(const std::string& path, int mode) {
  return Result(::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS));
}
int PosixFileSystem::RealPath(const std::string& path, std::string& resolved) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return errno;
  resolved = r;
  std::free(r);
  return 0;
}
int PosixFileSystem::CurrentDirectory(std::string& path) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return errno;
  path = buf;
  return 0;
}
int PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  return Result(::rename(from.c_str(), to.c_str()));
}
int PosixFileSystem::Link(const std::string& existing, const std::string& name) {
  return Result(::link(existing.c_str(), name.c_str()));
}
int PosixFileSystem::Erase(const std::string& path) { return Result(::unlink(path.c_str())); }
int PosixFileSystem::MakeDirectory(const std::string& path, uint32_t mode) {
  // The umask belongs to the whole process; no other thread creates anything meanwhile.
  const mode_t umask = ::umask(0);
  const int rc = ::mkdir(path.c_str(), static_cast<mode_t>(mode & 01777));
  const int err = rc == 0 ? 0 : errno;
  ::umask(umask);
  return err;
}
int PosixFileSystem::RemoveDirectory(const std::string& path) { return Result(::rmdir(path.c_str())); }
int PosixFileSystem::List(const std::string& dir, std::vector<ListedEntry>& entries) {
  const int fd = OpenKeepingAccessTime(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      const ListedEntry::Kind kind = e->d_type == DT_DIR       ? ListedEntry::Kind::kDirectory
                                     : e->d_type == DT_LNK     ? ListedEntry::Kind::kLink
                                     : e->d_type == DT_UNKNOWN ? ListedEntry::Kind::kUnknown
                                                               : ListedEntry::Kind::kOther;
      entries.push_back({name, kind});
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

int PosixFileSystem::SpaceOf(const std::string& path, SpaceStatus& space) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return errno;
  // f_bavail counts units of f_frsize, so free bytes are the product of the two: 1000 blocks of
  // 4096 are 4096000 bytes.
  space.blockSize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  space.blocksAvailable = vfs.f_bavail;
  space.filesAvailable = vfs.f_favail;
  return 0;
}

long PosixFileSystem::MaxLinks(const std::string& dir) {
  errno = 0;
  const long most = ::pathconf(dir.c_str(), _PC_LINK_MAX);
  // pathconf answers -1 both for an error and for no fixed limit; callers get -1 for either.
  return most > 0 ? most : -1;
}

int PosixFileSystem::SetTimes(const std::string& path, int64_t accessed, int64_t accessedNs, int64_t modified,
                              int64_t modifiedNs) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(accessed);
  times[0].tv_nsec = static_cast<long>(accessedNs);
  times[1].tv_sec = static_cast<time_t>(modified);
  times[1].tv_nsec = static_cast<long>(modifiedNs);
  // A link's own times are set, not those of the file it points to.
  return Result(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int PosixFileSystem::ReadLink(const std::string& path, std::string& target) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return errno;
  // readlink cuts a long target without saying so, so a completely filled buffer is treated as
  // cut.
  if (static_cast<size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target.assign(buf, static_cast<size_t>(n));
  return 0;
}

int PosixFileSystem::MakeSymbolicLink(const std::string& target, const std::string& path) {
  return Result(::symlink(target.c_str(), path.c_str()));
}

// ActAs changes only the file-system user, so this answer stays the same while it is in effect.
uint32_t PosixFileSystem::ProcessUser() { return ::geteuid(); }

bool PosixFileSystem::ProcessOverridesPermissions() { return !actingAs_ && OverridesFilePermissions(); }
uint32_t PosixFileSystem::ActingUser() { return actingAs_ ? actingAs_->uid : ProcessUser(); }

int PosixFileSystem::ActAs(uint32_t uid, uint32_t gid) {
  std::lock_guard lock(rightsMutex_);
  if (actingAs_ && actingAs_->uid == uid && actingAs_->gid == gid) return 0;
  if (!actingAs_) own_ = RightsOfThisThread();
  UserRights user{uid, gid, GroupsOfUser(uid, gid)};
  if (const int err = TakeUserRights(user, own_); err != 0) return err;
  actingAs_ = std::move(user);
  ++rightsChanges_;
  return 0;
}

void PosixFileSystem::ActAsProcess() {
  std::lock_guard lock(rightsMutex_);
  if (!actingAs_) return;
  TakeOwnRights(own_);
  actingAs_.reset();
  ++rightsChanges_;
}

int PosixFileSystem::WithProcessRights(const std::function<int()>& use) {
  if (!actingAs_) return use();
  TakeOwnRights(own_);
  const int result = use();
  // A thread that cannot act as the board's user again must not go on with the process's rights.
  if (TakeUserRights(*actingAs_, own_) != 0) std::abort();
  return result;
}

void PosixFileSystem::TakeCurrentRights(uint64_t& seen) {
  if (rightsChanges_.load() == seen) return;
  std::lock_guard lock(rightsMutex_);
  seen = rightsChanges_.load();
  if (actingAs_)
    TakeUserRights(*actingAs_, own_);
  else if (own_.known)
    TakeOwnRights(own_);
}

int PosixFileSystem::InodeFlags(const std::string& path, uint32_t& flags) {
  // One look-up gives both flags where the file system reports them with the file's status (statx attributes);
  // else the file is opened for FS_IOC_GETFLAGS. Only a file or directory is opened: opening a device or a FIFO may
  // act on what it stands for.
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) return errno;
  // ENOTTY is also what the ioctl gives for a file that has no such flags.
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return ENOTTY;
  constexpr uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  // A clear attribute bit means "not set" only if the mask says the file system reports it; both
  // must be covered to skip the ioctl.
  if ((sx.stx_attributes_mask & kBoth) == kBoth) {
    flags = ((sx.stx_attributes & STATX_ATTR_IMMUTABLE) ? FS_IMMUTABLE_FL : 0u) |
            ((sx.stx_attributes & STATX_ATTR_APPEND) ? FS_APPEND_FL : 0u);
    return 0;
  }
  // The name may have changed since statx: O_NONBLOCK keeps a FIFO from blocking the open, and
  // O_NOFOLLOW refuses a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int value = 0;
  const int err = ::ioctl(fd, FS_IOC_GETFLAGS, &value) == 0 ? 0 : errno;
  ::close(fd);
  flags = static_cast<uint32_t>(value);
  return err;
}

FileSystem& ProcessFileSystem() {
  // Built on the first call and shared by all callers, along with its writeback and group state.
  static PosixFileSystem files;
  return files;
}

void EnsureStandardDescriptors() {
  // open takes the lowest free number, so going upwards normally fills the gap itself. Left
  // closed, number 1 or 2 could go to a file opened later, and printed text would land in it.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
}

}  // namespace kelvor
