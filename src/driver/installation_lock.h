// The one run at a time on an installation: an exclusive flock on the installation directory itself (the current
// directory), held from before the journal is looked at until the process ends. The directory is never replaced
// (kelvor.dat is, at every stamp), no file is created for it, and the kernel drops it when the process dies.
#pragma once

#include <sys/types.h>

namespace kelvor {

class FileSystem;

class InstallationLock {
 public:
  enum class Result { kTaken, kHeld, kFailed };

  explicit InstallationLock(FileSystem& files) : files_(files) {}
  ~InstallationLock();
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  // Takes the lock on the current directory without waiting. kHeld: another open of the directory holds it
  // (holder() names its process when the system says); kFailed: the directory could not be opened or locked (the
  // failure is noted, see lib/file_failure.h).
  Result Take();
  // The process holding the lock found kHeld, or 0 when it cannot be known.
  pid_t holder() const { return holder_; }

 private:
  FileSystem& files_;
  int fd_ = -1;
  pid_t holder_ = 0;
};

}  // namespace kelvor
