#include "watching_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "board_paths.h"
#include "finding.h"

namespace kvfuzz {
namespace {

// The real path behind a descriptor, or empty (a pipe, a socket, a descriptor that is not open).
std::string FdPath(int fd) {
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  // The link of a pipe or socket reads like "pipe:[123]", with no leading slash. readlink adds no
  // terminator, so the length comes from n.
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool Mutates(int flags) {
  // O_TMPFILE shares a bit with O_DIRECTORY, so it is compared whole; a plain directory open would
  // match otherwise.
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

void WatchingFileSystem::StartWatch(const WatchArea& area) {
  area_ = area;
  // Needs boardDir to begin with root: the rest, such as "/a/b/board", is put behind realRoot.
  realBoardDir_ = area_.realRoot + area_.boardDir.substr(area_.root.size());
  watching_ = true;
}

void WatchingFileSystem::Outside(const char* call, const std::string& given, const std::string& normalized, bool real) {
  const std::string& root = real ? area_.realRoot : area_.root;
  std::string what = std::string(call) + " \"" + given + "\" lies outside the board: " + normalized;
  if (!IsInside(normalized, root)) what += " (outside the temporary directory as well; the call was not made)";
  Finding(what);
}

// The system sees a path up to its first zero byte; a relative one is taken against the current directory.
void WatchingFileSystem::Check(const char* call, const std::string& path) {
  if (!watching_) return;
  const std::string given(Effective(path));
  std::string cwd;
  if (inner_.CurrentDirectory(cwd) != 0) cwd = area_.boardDir;
  const std::string n = Normalize(given, cwd);
  if (!IsInside(n, area_.boardDir)) Outside(call, given, n, false);
}

void WatchingFileSystem::CheckFd(const char* call, int fd) {
  if (!watching_) return;
  const std::string p = FdPath(fd);
  // With no path to judge, the call goes on to the inner file system.
  if (p.empty()) return;
  if (!IsInside(p, realBoardDir_)) Outside(call, "descriptor " + std::to_string(fd), p, true);
}

int WatchingFileSystem::Unsynced(int fd) {
  kelvor::FileStatus status;
  return inner_.Status(fd, status);
}

int WatchingFileSystem::Open(const std::string& path, int flags, uint32_t createMode, int& fd) {
  // Opens that only read are let through wherever they lead.
  if (Mutates(flags)) Check("open", path);
  return inner_.Open(path, flags, createMode, fd);
}

int WatchingFileSystem::SetOwner(int fd, uint32_t owner, uint32_t group) {
  CheckFd("fchown", fd);
  return inner_.SetOwner(fd, owner, group);
}

int WatchingFileSystem::SetMode(int fd, uint32_t mode) {
  CheckFd("fchmod", fd);
  return inner_.SetMode(fd, mode);
}

int WatchingFileSystem::SetModifiedTime(int fd, int64_t seconds) {
  CheckFd("futimens", fd);
  return inner_.SetModifiedTime(fd, seconds);
}

int WatchingFileSystem::Rename(const std::string& from, const std::string& to) {
  Check("rename (from)", from);
  // Both names are checked before the call, as a rename changes the directories at either end.
  Check("rename (to)", to);
  return inner_.Rename(from, to);
}

int WatchingFileSystem::Link(const std::string& existing, const std::string& name) {
  Check("link", name);
  return inner_.Link(existing, name);
}

int WatchingFileSystem::MakeSymbolicLink(const std::string& target, const std::string& path) {
  Check("symlink", path);
  return inner_.MakeSymbolicLink(target, path);
}

int WatchingFileSystem::Erase(const std::string& path) {
  Check("unlink", path);
  return inner_.Erase(path);
}

int WatchingFileSystem::MakeDirectory(const std::string& path, uint32_t mode) {
  Check("mkdir", path);
  return inner_.MakeDirectory(path, mode);
}

int WatchingFileSystem::RemoveDirectory(const std::string& path) {
  Check("rmdir", path);
  return inner_.RemoveDirectory(path);
}

}  // namespace kvfuzz
