// The writeback thread where it could cost the run something: descriptors (a run started with nearly all of them
// open), and errors, against a device that fills up beneath its file system: an ext4 on a loop device whose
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
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "damaged_board.h"
#include "lib/background_writeback.h"
#include "lib/posix_file_system.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

namespace fs = std::filesystem;

// An ext4 of 256 MiB without a journal mounted from an image on a tmpfs of its own, which can be shrunk to what it
// holds.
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
    if (!std::ofstream(image) || ::truncate(image.c_str(), 256 << 20) != 0 ||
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
  const ProcessResult gen = RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py",
                                        board, "--size", "small", "--users", "3000", "--revision", "1.10 A11"},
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

// A run started with all but a few of the descriptors its limit allows already open (a parent that leaks them, a
// wrapper that holds many): the writeback thread takes none of the few left, so the run has them all and converts
// the board as a run with nothing else open does.
TEST(BackgroundWriteback, LeavesTheLastDescriptorsToTheRun) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < BackgroundWriteback::kMinimumOpenFiles)
    GTEST_SKIP() << "a hard limit of " << saved.rlim_max << " open files";
    // The scan step dates new scan records from the clock: both runs must see one clock, or they differ whenever they
    // fall into different 2-second steps. The preload library stops it where the build has one; elsewhere the bytes
    // of the scan files are left out of the comparison (their names and sizes stay in it).
#ifdef KELVOR_CLOCK_PRELOAD
  ::setenv("LD_PRELOAD", KELVOR_CLOCK_PRELOAD, 1);
  ::setenv("KVF_TIME", "1766000000", 1);
  struct ClockBack {
    ~ClockBack() {
      ::unsetenv("LD_PRELOAD");
      ::unsetenv("KVF_TIME");
    }
  } clockBack;
  constexpr bool kClockStands = true;
#else
  constexpr bool kClockStands = false;
#endif
  auto comparable = [](const std::string& path, std::string what) {
    if (!kClockStands && path.size() > 4 && path.compare(path.size() - 4, 4, ".scn") == 0)
      what = "scan file of " + std::to_string(what.size()) + " bytes";
    return what;
  };
  TempDir dir;
  std::vector<std::string> boards;
  for (const char* name : {"one", "two"}) {  // names of one length: the files store the root
    boards.push_back(dir / name);
    const ProcessResult gen =
        RunProcess({"python3", "-B", std::string(KELVOR_SOURCE_DIR) + "/tools/kelvor_sample.py", boards.back(),
                    "--size", "small", "--users", "3000", "--revision", "1.10 A11"},
                   "/", 120);
    ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
  }
  const ProcessResult plain = RunProcess({KELVOR_UPGRADE_BIN}, boards[0], 300);
  ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;

  // The limit the thread needs, with all but a dozen of it taken by descriptors the run inherits (a run needs a few;
  // the thread would hold up to 8 waiting files and take the run's last ones).
  constexpr uint64_t kLeftFree = 12;
  struct rlimit crowded = saved;
  crowded.rlim_cur = BackgroundWriteback::kMinimumOpenFiles;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &crowded), 0);
  std::vector<int> held;
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
    held.push_back(fd);
    if (static_cast<uint64_t>(fd) + kLeftFree >= crowded.rlim_cur) break;
  }
  const ProcessResult run = RunProcess({KELVOR_UPGRADE_BIN}, boards[1], 300);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Both as if converted at one root.
  auto atOneRoot = [&boards](std::string text) {
    for (size_t at; (at = text.find(boards[1])) != std::string::npos;) text.replace(at, boards[1].size(), boards[0]);
    return text;
  };
  EXPECT_EQ(atOneRoot(run.out), plain.out);
  std::map<std::string, std::string> crowdedTree, plainTree;
  // The undo areas name their own roots and directory times.
  const auto inUndo = [](const std::string& path) { return path.rfind("kelvor.undo", 0) == 0; };
  for (auto& [path, what] : TreeOf(boards[1]))
    if (!inUndo(path)) crowdedTree[path] = comparable(path, atOneRoot(what));
  for (auto& [path, what] : TreeOf(boards[0]))
    if (!inUndo(path)) plainTree[path] = comparable(path, what);
  EXPECT_EQ(crowdedTree.size(), plainTree.size());
  EXPECT_TRUE(crowdedTree == plainTree) << "the trees differ";
}

}  // namespace
}  // namespace kelvor::test
