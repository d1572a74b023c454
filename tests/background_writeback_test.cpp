// The writeback thread against a device that fills up beneath its file system: an ext4 on a loop device whose
// backing file lives on a tmpfs too small for it (thin storage running out). The file system accepts every write;
// the device refuses the blocks when they are written back. The ext4 has no journal and goes on after errors (as
// this machine's own disk is made), so an error is reported where the data was lost and nowhere else. Needs root
// and loop devices; skipped with a message otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "test_support.h"
#include "lib/background_writeback.h"
#include "lib/posix_file_system.h"

namespace kelvor::test {
namespace {

namespace fs = std::filesystem;

// An ext4 of 256 MiB without a journal mounted from an image on a tmpfs of its own, which can be shrunk to what it holds.
class DeviceThatFillsUp {
 public:
  DeviceThatFillsUp() {
    char templ[] = "/tmp/kvfull-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir_ = templ;
    if (::geteuid() != 0) {
      why_ = "mounting file systems needs root";
      return;
    }
    fs::create_directories(Back());
    fs::create_directories(Mount());
    if (::mount("tmpfs", Back().c_str(), "tmpfs", 0, "size=64m") != 0) {
      why_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
      return;
    }
    backMounted_ = true;
    const std::string image = Back() + "/ext4.img";
    if (RunProcess({"truncate", "-s", "256M", image}, "/", 30).exitCode != 0 ||
        RunProcess({"mkfs.ext4", "-q", "-F", "-O", "^has_journal", image}, "/", 60).exitCode != 0) {
      why_ = "mkfs.ext4 failed or is not installed";
      return;
    }
    const ProcessResult mounted = RunProcess({"mount", "-o", "loop,errors=continue", image, Mount()}, "/", 60);
    if (mounted.exitCode != 0) {
      why_ = "no loop device: " + mounted.err;
      return;
    }
    mounted_ = true;
  }
  ~DeviceThatFillsUp() {
    if (mounted_) ::umount2(Mount().c_str(), MNT_DETACH);
    if (backMounted_) ::umount2(Back().c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  DeviceThatFillsUp(const DeviceThatFillsUp&) = delete;
  DeviceThatFillsUp& operator=(const DeviceThatFillsUp&) = delete;

  bool Ready() const { return mounted_; }
  const std::string& Why() const { return why_; }
  std::string Mount() const { return dir_ + "/mnt"; }

  // Makes everything on the ext4 durable, then leaves the device `bytes` more than it holds.
  bool LeaveRoom(uint64_t bytes) {
    ::sync();
    struct statvfs vfs {};
    if (::statvfs(Back().c_str(), &vfs) != 0) return false;
    const uint64_t used = (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
    const std::string options = "size=" + std::to_string(used + bytes);
    return ::mount("tmpfs", Back().c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string Back() const { return dir_ + "/back"; }

  std::string dir_, why_;
  bool backMounted_ = false, mounted_ = false;
};

#define KELVOR_NEED_DEVICE(device) \
  if (!(device).Ready()) GTEST_SKIP() << "no device for the test: " << (device).Why()

// A writeback error is told once: to the sync that first meets it. When that is the writeback thread's, a
// descriptor the commit opens later would be told nothing; the thread keeps the error for the commit instead.
TEST(BackgroundWriteback, AnErrorTheThreadMetFailsTheCommitsSync) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < BackgroundWriteback::kMinimumOpenFiles)
    GTEST_SKIP() << "the writeback thread is not used with a limit of " << limit.rlim_cur << " open files";
  DeviceThatFillsUp device;
  KELVOR_NEED_DEVICE(device);
  ASSERT_TRUE(device.LeaveRoom(1 << 20));

  PosixFileSystem files;  // a writeback thread of its own, with nothing handed to it before
  const std::string path = device.Mount() + "/staged.kvtmp";
  int fd = -1;
  ASSERT_EQ(files.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, fd), 0);
  const std::vector<char> block(1 << 20, 'k');
  const size_t blocks = BackgroundWriteback::kSyncEvery / block.size() + 8;
  for (size_t i = 0; i < blocks; ++i) {
    size_t put = 0;
    ASSERT_EQ(files.Write(fd, block.data(), block.size(), -1, put), 0);  // the page cache takes it all
  }
  EXPECT_EQ(files.StartWriteback(fd), 0);  // handed over: more than kSyncEvery bytes, so the thread syncs it
  files.Close(fd);

  // The commit's next durability calls: its check of the file on a descriptor of its own (the kernel may or may
  // not tell that one), and a sync of a sound file on another file system, which the kernel has nothing to tell:
  // both fail, so the commit cannot go on as if the rung's files were durable.
  ASSERT_EQ(files.Open(path, O_RDONLY | O_CLOEXEC, 0, fd), 0);
  int err = files.WaitWriteback(fd);
  files.Close(fd);
  EXPECT_TRUE(err == ENOSPC || err == EIO) << "the writeback check gave " << err << " (" << std::strerror(err) << ")";
  TempDir elsewhere;
  ASSERT_EQ(files.Open(elsewhere / "journal.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644, fd), 0);
  err = files.Sync(fd);
  files.Close(fd);
  EXPECT_TRUE(err == ENOSPC || err == EIO) << "the sync gave " << err << " (" << std::strerror(err) << ")";
}

// The updater itself on that device: the file system takes the rung's files, the device does not; the run stops
// at the commit that cannot make them durable, says so, and nothing reports success.
TEST(BackgroundWriteback, RunOnADeviceThatFillsUpStopsAtTheCommit) {
  DeviceThatFillsUp device;
  KELVOR_NEED_DEVICE(device);
  const std::string board = device.Mount() + "/board";
  const ProcessResult gen =
      RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py", board, "--size",
                  "small", "--users", "3000", "--revision", "1.10 A11"},
                 "/", 120);
  ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
  ASSERT_TRUE(device.LeaveRoom(512 << 10));

  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, board, 300);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("UPGRADE STOPPED: a data file could not be read or written."), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Complete!"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("kelvor-upgrade: cannot sync"), std::string::npos) << run.err;
  // The device's refusal, or the file system's turning read-only over it.
  EXPECT_TRUE(run.err.find("No space left on device") != std::string::npos ||
              run.err.find("Input/output error") != std::string::npos ||
              run.err.find("Read-only file system") != std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kelvor::test
