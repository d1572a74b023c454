#include "driver/installation_lock.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>

#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/journal.h"

namespace kelvor {
namespace {

// The process that holds the flock on the file (device, inode), from the kernel's table of locks, e.g.
//   "3: FLOCK  ADVISORY  WRITE 4711 08:02:1835009 0 EOF"  (device numbers in hex)
// Lines of waiters ("3: -> FLOCK ...") and of other kinds of lock are passed over. 0 when none is listed.
pid_t FlockHolder(FileSystem& files, uint64_t dev, uint64_t ino) {
  std::string table;  // the kernel's table of locks tells no size: read front to back; empty when it cannot be read
  ReadFileBytes(files, "/proc/locks", table);
  std::istringstream locks(table);
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, where;
    long pid = 0;
    if (!(fields >> id >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    uintmax_t inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%ju", &maj, &min, &inode) != 3) continue;
    if (inode == ino && maj == major(dev) && min == minor(dev) && pid > 0 && pid != ::getpid())
      return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace

InstallationLock::~InstallationLock() {
  if (fd_ >= 0) files_.Close(fd_);
}

InstallationLock::Result InstallationLock::Take() {
  if (const int err = files_.Open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd_); err != 0) {
    fd_ = -1;
    NoteFileFailure("open", ".", err);
    return Result::kFailed;
  }
  const int err = files_.LockExclusive(fd_);
  if (err == 0) return Result::kTaken;
  if (err != EWOULDBLOCK) {
    NoteFileFailure("lock", ".", err);
    return Result::kFailed;
  }
  FileStatus st;
  if (files_.Status(fd_, st) == 0) holder_ = FlockHolder(files_, st.device, st.inode);
  return Result::kHeld;
}

}  // namespace kelvor
