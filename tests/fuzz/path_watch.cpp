// The --wrap targets. Each wrapper checks the path it is given while a run is watched and then calls the real
// function (__real_X, which the linker binds to the C library's X).
#include "path_watch.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <string>

#include "board_paths.h"
#include "finding.h"

namespace kvfuzz {
namespace {

// While this is false the checks return at once, so files handled before or after the run are not
// judged.
bool watching = false;
WatchArea area;
// The board's path with the temporary root in its resolved form. Paths read from /proc/self/fd are
// resolved ones, so they must be compared with this and not with area.boardDir.
std::string realBoardDir;

// If getcwd fails, for example because the directory was removed, relative paths are judged as if
// the run were still in the board.
std::string CurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : area.boardDir;
}

// The real path behind a descriptor, or empty (a pipe, a socket, a descriptor that is not open).
std::string FdPath(int fd) {
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  // A pipe or socket reads as text such as "pipe:[123]", without a leading "/". readlink adds no
  // terminator, so the length has to come from n.
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

// `real` tells which form of the root `normalized` has to be compared with: resolved for paths
// found through a descriptor, as given otherwise. Finding does not return, so the wrapper never
// gets to the real call, whether or not the path is still under the root.
[[noreturn]] void Outside(const char* call, const std::string& given, const std::string& normalized,
                          bool real) {
  const std::string& root = real ? area.realRoot : area.root;
  std::string what = std::string(call) + " \"" + given + "\" lies outside the board: " + normalized;
  if (!IsInside(normalized, root)) what += " (outside the temporary directory as well; the call was not made)";
  Finding(what);
}

// A path relative to dirfd (AT_FDCWD: the current directory).
void CheckAt(const char* call, int dirfd, const char* path) {
  // A null path is left to the real function.
  if (!watching || !path) return;
  // As in the *at calls themselves, an absolute path makes dirfd irrelevant. With the current
  // directory "/t/b", "../x" becomes "/t/x", which is outside board "/t/b" and is reported.
  if (path[0] == '/' || dirfd == AT_FDCWD) {
    std::string n = Normalize(path, CurrentDir());
    if (!IsInside(n, area.boardDir)) Outside(call, path, n, false);
    return;
  }
  std::string base = FdPath(dirfd);
  std::string n = Normalize(path, base);
  if (!IsInside(n, realBoardDir)) Outside(call, path, n, true);
}

void Check(const char* call, const char* path) { CheckAt(call, AT_FDCWD, path); }

void CheckFd(const char* call, int fd) {
  if (!watching) return;
  std::string p = FdPath(fd);
  // A descriptor without a file path, such as a pipe, has no place to judge and passes.
  if (p.empty()) return;
  if (!IsInside(p, realBoardDir)) Outside(call, "descriptor " + std::to_string(fd), p, true);
}

// Opening read-only still counts when O_CREAT or O_TRUNC is set, since that alone can change the
// disk. O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; otherwise plainly
// opening a directory would count as a change.
bool Mutates(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE;
}

// "r" and "rb" pass, while "r+", "w" and "a" count as changes.
bool Mutates(const char* mode) { return mode && ::strpbrk(mode, "wa+"); }

// Callers pass a mode only with these flags, and reading a variadic argument that was not passed
// is undefined.
mode_t ModeArgument(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

void StartWatch(const WatchArea& watched) {
  area = watched;
  // Swaps the root prefix: root "/tmp/x", real root "/var/x" and board "/tmp/x/b" give "/var/x/b".
  // boardDir must therefore begin with root.
  realBoardDir = area.realRoot + area.boardDir.substr(area.root.size());
  watching = true;
}

// The area keeps its old values; the flag alone turns the checks off.
void StopWatch() { watching = false; }

}  // namespace kvfuzz

using kvfuzz::Check;
using kvfuzz::CheckAt;
using kvfuzz::CheckFd;
using kvfuzz::Mutates;

extern "C" {

// These have C linkage, so the linker matches them by name only: a parameter type that differs
// from the C library's would go unnoticed at link time.
int __real_open(const char*, int, ...);
int __real_open64(const char*, int, ...);
int __real_openat(int, const char*, int, ...);
int __real_openat64(int, const char*, int, ...);
int __real_creat(const char*, mode_t);
int __real_creat64(const char*, mode_t);
FILE* __real_fopen(const char*, const char*);
FILE* __real_fopen64(const char*, const char*);
FILE* __real_freopen(const char*, const char*, FILE*);
int __real_rename(const char*, const char*);
int __real_renameat(int, const char*, int, const char*);
int __real_renameat2(int, const char*, int, const char*, unsigned);
int __real_unlink(const char*);
int __real_unlinkat(int, const char*, int);
int __real_remove(const char*);
int __real_mkdir(const char*, mode_t);
int __real_mkdirat(int, const char*, mode_t);
int __real_rmdir(const char*);
int __real_link(const char*, const char*);
int __real_linkat(int, const char*, int, const char*, int);
int __real_symlink(const char*, const char*);
int __real_symlinkat(const char*, int, const char*);
int __real_truncate(const char*, off_t);
int __real_truncate64(const char*, off64_t);
int __real_ftruncate(int, off_t);
int __real_ftruncate64(int, off64_t);
int __real_chmod(const char*, mode_t);
int __real_fchmod(int, mode_t);
int __real_fchmodat(int, const char*, mode_t, int);
int __real_chown(const char*, uid_t, gid_t);
int __real_lchown(const char*, uid_t, gid_t);
int __real_fchown(int, uid_t, gid_t);
int __real_utimensat(int, const char*, const struct timespec*, int);
int __real_futimens(int, const struct timespec*);
int __real_utime(const char*, const struct utimbuf*);
int __real_utimes(const char*, const struct timeval*);
int __real_mkfifo(const char*, mode_t);
int __real_mknod(const char*, mode_t, dev_t);

// The mode is handed on in every case; it is 0 when the caller gave none, and open then ignores
// it. Opening for reading only is not checked, so the run may read outside the board.
int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = kvfuzz::ModeArgument(flags, ap);
  va_end(ap);
  if (Mutates(flags)) Check("open", path);
  return __real_open(path, flags, mode);
}

// A symbol of its own: wrapping open does not catch calls that were bound to open64. The same
// holds for the other pairs with a 64 variant.
int __wrap_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = kvfuzz::ModeArgument(flags, ap);
  va_end(ap);
  if (Mutates(flags)) Check("open64", path);
  return __real_open64(path, flags, mode);
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = kvfuzz::ModeArgument(flags, ap);
  va_end(ap);
  if (Mutates(flags)) CheckAt("openat", dirfd, path);
  return __real_openat(dirfd, path, flags, mode);
}

int __wrap_openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = kvfuzz::ModeArgument(flags, ap);
  va_end(ap);
  if (Mutates(flags)) CheckAt("openat64", dirfd, path);
  return __real_openat64(dirfd, path, flags, mode);
}

// creat always opens for writing and creates or truncates, so there are no flags to test first.
int __wrap_creat(const char* path, mode_t mode) {
  Check("creat", path);
  return __real_creat(path, mode);
}

int __wrap_creat64(const char* path, mode_t mode) {
  Check("creat64", path);
  return __real_creat64(path, mode);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  if (Mutates(mode)) Check("fopen", path);
  return __real_fopen(path, mode);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
  if (Mutates(mode)) Check("fopen64", path);
  return __real_fopen64(path, mode);
}

// A null path, which asks only for a new mode on the same stream, passes the check untouched.
FILE* __wrap_freopen(const char* path, const char* mode, FILE* stream) {
  if (Mutates(mode)) Check("freopen", path);
  return __real_freopen(path, mode, stream);
}

// Both names are checked, since a rename takes one away and creates or replaces the other.
int __wrap_rename(const char* from, const char* to) {
  Check("rename (from)", from);
  Check("rename (to)", to);
  return __real_rename(from, to);
}

// Each name is resolved against its own directory descriptor.
int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
  CheckAt("renameat (from)", fromDir, from);
  CheckAt("renameat (to)", toDir, to);
  return __real_renameat(fromDir, from, toDir, to);
}

int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  CheckAt("renameat2 (from)", fromDir, from);
  CheckAt("renameat2 (to)", toDir, to);
  return __real_renameat2(fromDir, from, toDir, to, flags);
}

int __wrap_unlink(const char* path) {
  Check("unlink", path);
  return __real_unlink(path);
}

// With AT_REMOVEDIR this removes a directory; the same check covers both uses.
int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  CheckAt("unlinkat", dirfd, path);
  return __real_unlinkat(dirfd, path, flags);
}

int __wrap_remove(const char* path) {
  Check("remove", path);
  return __real_remove(path);
}

int __wrap_mkdir(const char* path, mode_t mode) {
  Check("mkdir", path);
  return __real_mkdir(path, mode);
}

int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  CheckAt("mkdirat", dirfd, path);
  return __real_mkdirat(dirfd, path, mode);
}

int __wrap_rmdir(const char* path) {
  Check("rmdir", path);
  return __real_rmdir(path);
}

// Only the new name is checked, because the target's own name stays as it is.
int __wrap_link(const char* target, const char* path) {
  Check("link", path);
  return __real_link(target, path);
}

int __wrap_linkat(int targetDir, const char* target, int dirfd, const char* path, int flags) {
  CheckAt("linkat", dirfd, path);
  return __real_linkat(targetDir, target, dirfd, path, flags);
}

// The target is merely text stored in the link and need not exist, so only the link's place is
// checked.
int __wrap_symlink(const char* target, const char* path) {
  Check("symlink", path);
  return __real_symlink(target, path);
}

int __wrap_symlinkat(const char* target, int dirfd, const char* path) {
  CheckAt("symlinkat", dirfd, path);
  return __real_symlinkat(target, dirfd, path);
}

int __wrap_truncate(const char* path, off_t length) {
  Check("truncate", path);
  return __real_truncate(path, length);
}

int __wrap_truncate64(const char* path, off64_t length) {
  Check("truncate64", path);
  return __real_truncate64(path, length);
}

// Judged by the file behind the descriptor, which also covers one opened before the watch began.
int __wrap_ftruncate(int fd, off_t length) {
  CheckFd("ftruncate", fd);
  return __real_ftruncate(fd, length);
}

int __wrap_ftruncate64(int fd, off64_t length) {
  CheckFd("ftruncate64", fd);
  return __real_ftruncate64(fd, length);
}

int __wrap_chmod(const char* path, mode_t mode) {
  Check("chmod", path);
  return __real_chmod(path, mode);
}

// This works on a descriptor opened read-only, which the open wrappers let through, so it needs
// its own check. fchown and futimens are alike in this.
int __wrap_fchmod(int fd, mode_t mode) {
  CheckFd("fchmod", fd);
  return __real_fchmod(fd, mode);
}

int __wrap_fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  CheckAt("fchmodat", dirfd, path);
  return __real_fchmodat(dirfd, path, mode, flags);
}

int __wrap_chown(const char* path, uid_t uid, gid_t gid) {
  Check("chown", path);
  return __real_chown(path, uid, gid);
}

// Changes the link itself and not what it points to, which suits a check that goes by the name
// alone.
int __wrap_lchown(const char* path, uid_t uid, gid_t gid) {
  Check("lchown", path);
  return __real_lchown(path, uid, gid);
}

int __wrap_fchown(int fd, uid_t uid, gid_t gid) {
  CheckFd("fchown", fd);
  return __real_fchown(fd, uid, gid);
}

int __wrap_utimensat(int dirfd, const char* path, const struct timespec* times, int flags) {
  // On Linux a null path means the file behind dirfd itself. CheckAt would let null pass, so the
  // descriptor is checked instead.
  if (path)
    CheckAt("utimensat", dirfd, path);
  else
    CheckFd("utimensat", dirfd);
  return __real_utimensat(dirfd, path, times, flags);
}

int __wrap_futimens(int fd, const struct timespec* times) {
  CheckFd("futimens", fd);
  return __real_futimens(fd, times);
}

int __wrap_utime(const char* path, const struct utimbuf* times) {
  Check("utime", path);
  return __real_utime(path, times);
}

int __wrap_utimes(const char* path, const struct timeval* times) {
  Check("utimes", path);
  return __real_utimes(path, times);
}

int __wrap_mkfifo(const char* path, mode_t mode) {
  Check("mkfifo", path);
  return __real_mkfifo(path, mode);
}

// Can create regular files, FIFOs and device nodes; the check looks at the place, whatever the
// type.
int __wrap_mknod(const char* path, mode_t mode, dev_t dev) {
  Check("mknod", path);
  return __real_mknod(path, mode, dev);
}

// Durability is out of the fuzz target's sight; a descriptor that is not open still fails as it would.
int __wrap_fsync(int fd) {
  if (::fcntl(fd, F_GETFD) == -1) return -1;
  return 0;
}

int __wrap_fdatasync(int fd) { return __wrap_fsync(fd); }

// The range and flags are not looked at; only a closed descriptor makes this fail.
int __wrap_sync_file_range(int fd, off64_t, off64_t, unsigned) { return __wrap_fsync(fd); }

}  // extern "C"
