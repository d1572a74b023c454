// A small file system of its own for a test, and the boards on it: a tmpfs mounted on a fresh directory (as root;
// otherwise it says why not), sized to leave a given room free, or made read-only; and a theme holding a file far
// larger than the rest of the board.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvor::test {

struct Used {
  uint64_t bytes = 0, files = 0;
};

inline Used UsedOn(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return {};
  return {(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize, vfs.f_files - vfs.f_ffree};
}

// A tmpfs of its own, mounted on a fresh directory for the test and unmounted after it.
class SmallFileSystem {
 public:
  SmallFileSystem() {
    char templ[] = "/tmp/kvspace-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir_ = templ;
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256m,nr_inodes=200000") == 0;
    if (!mounted_) why_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::string& Dir() const { return dir_; }
  std::string Board() const { return dir_ + "/board"; }

  bool MakeReadOnly() { return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

  // Leaves `bytes` (whole pages of them: tmpfs rounds its size up to a page) and `files` free beyond what the file
  // system holds now.
  bool LeaveFree(uint64_t bytes, uint64_t files) {
    const Used used = UsedOn(dir_);
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    bytes = bytes / page * page;
    const std::string options =
        "size=" + std::to_string(used.bytes + bytes) + ",nr_inodes=" + std::to_string(used.files + files);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

// Puts an 8 MiB file among the text files of the theme "amber" of a generated installation that still has its
// themes in their old directories (up to 1.12 A43). With `kept` its scripts directory is taken away: its copy then
// fails, the rung keeps its old files, and the linked copies of them must become copies of their own.
inline bool PutBigThemeFile(const std::string& board, bool kept) {
  std::ofstream big(board + "/text/amber/big.ans", std::ios::binary);
  const std::string block(65536, 'k');
  for (int i = 0; i < 128; ++i) big << block;
  big.close();
  std::error_code ec;
  if (kept) std::filesystem::remove_all(board + "/scripts/amber", ec);
  return big.good() && !ec;
}

// While it lives, the programs this process starts have every link() refused with EPERM, as on a file system
// without hard links: the fault library is preloaded into them. Available() is false where the build has none.
class LinksRefused {
 public:
#ifdef KELVOR_FAULT_PRELOAD
  static bool Available() { return true; }
  LinksRefused() {
    ::setenv("LD_PRELOAD", KELVOR_FAULT_PRELOAD, 1);
    ::setenv("KVF_MODE", "fail", 1);
    ::setenv("KVF_CALLS", "link", 1);
    ::setenv("KVF_AT", "1", 1);
    ::setenv("KVF_STICKY", "1", 1);
    ::setenv("KVF_ERRNO", "1", 1);     // EPERM
    ::setenv("KVF_LINK_MAX", "1", 1);  // and says so, as such a file system does
  }
  ~LinksRefused() {
    for (const char* name :
         {"LD_PRELOAD", "KVF_MODE", "KVF_CALLS", "KVF_AT", "KVF_STICKY", "KVF_ERRNO", "KVF_LINK_MAX"})
      ::unsetenv(name);
  }
#else
  static bool Available() { return false; }
  LinksRefused() {}
#endif
  LinksRefused(const LinksRefused&) = delete;
  LinksRefused& operator=(const LinksRefused&) = delete;
};

}  // namespace kelvor::test
