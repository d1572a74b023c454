#include "driver/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/file_failure.h"

namespace kelvor {
namespace {

// The process that holds the flock on the file (device, inode), from the kernel's table of locks, e.g.
//   "3: FLOCK  ADVISORY  WRITE 4711 08:02:1835009 0 EOF"  (device numbers in hex)
// Lines of waiters ("3: -> FLOCK ...") and of other kinds of lock are passed over. 0 when none is listed.
pid_t FlockHolder(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, where;
    long pid = 0;
    if (!(fields >> id >> kind >> advisory >> mode >> pid >> where) || kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    uintmax_t inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%ju", &maj, &min, &inode) != 3) continue;
    if (inode == static_cast<uintmax_t>(ino) && maj == major(dev) && min == minor(dev) && pid > 0 &&
        pid != ::getpid())
      return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace

InstallationLock::~InstallationLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstallationLock::Result InstallationLock::Take() {
  fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    NoteFileFailure("open", ".", errno);
    return Result::kFailed;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Result::kTaken;
  const int err = errno;
  if (err != EWOULDBLOCK) {
    NoteFileFailure("lock", ".", err);
    return Result::kFailed;
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0) holder_ = FlockHolder(st.st_dev, st.st_ino);
  return Result::kHeld;
}

}  // namespace kelvor
