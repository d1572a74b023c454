// The writeback of finished staged files, started by a thread of its own while the run converts the next file.
//
// Starting the writeback of a file costs the caller the kernel's work of handing its pages to the device
// (allocating blocks, building requests), and the commit of a rung then waits for all of its bytes to reach the
// device at once. Here a second thread takes that work: it starts each file's writeback, and for every
// kSyncEvery bytes handed over it also makes the latest file durable, which sends what was written before it
// on to the device (a device cache flush, on ext4 a journal commit) while the run goes on. What the commit
// waits for is then mostly done.
//
// Nothing depends on this thread for correctness: the commit makes every staged file durable itself. Only its
// errors matter: a writeback error that the thread's sync is told about is not told again to a descriptor opened
// later (the commit's), so the thread keeps the first one, and Settle() gives it to every durability call of the
// run after it.
//
// The thread makes its calls through the PosixFileSystem that owns it, the only code that calls the system's file
// functions; where that file system's operation would hand the file back to the thread or wait for it
// (StartWriteback, Sync), the thread uses the one that makes the bare call.
//
// Used only where it cannot take descriptors the run needs (a limit of open files of at least kMinimumOpenFiles,
// and never one of the last kSpareDescriptors of it), and only by the process that started the thread (a forked
// child starts its writeback itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace kelvor {

class PosixFileSystem;

class BackgroundWriteback {
 public:
  static constexpr uint64_t kSyncEvery = 16u << 20;
  static constexpr size_t kMostHeld = 256;  // descriptors the thread holds at most
  static constexpr uint64_t kMinimumOpenFiles = 1024;
  // The thread never takes one of the last descriptors the limit leaves: those are the run's (a process may have
  // been started with many open already).
  static constexpr uint64_t kSpareDescriptors = 256;
  // The thread is woken once this many files or bytes wait for it (or by Settle): small files are dealt with in
  // batches, so that waking it does not cost more than what it takes off the run.
  static constexpr size_t kWakeAtFiles = 8;
  static constexpr uint64_t kWakeAtBytes = 1u << 20;

  explicit BackgroundWriteback(PosixFileSystem& files) : files_(files) {}
  BackgroundWriteback(const BackgroundWriteback&) = delete;
  BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;
  ~BackgroundWriteback();

  // Hands the file open as fd to the thread (a second descriptor of it; fd stays the caller's). False when it was
  // not taken: no thread, the thread holds kMostHeld files already, or no descriptor is left; the caller starts the
  // writeback itself then.
  bool Hand(int fd);

  // Waits until the thread has dealt with every file handed to it so far; then the first writeback error it met
  // (an errno value), else 0.
  int Settle();

 private:
  struct Handed {
    int fd;
    uint64_t bytes;  // the file's size when it was handed over
  };

  bool Usable();
  void Wake();  // with mutex_ held
  void Work();
  // Starts the writeback of one file, and syncs it once kSyncEvery bytes have been handed over since the last sync:
  // the error of either (an errno value), else 0. In the thread, without mutex_.
  int StartOne(const Handed& file);

  PosixFileSystem& files_;
  std::mutex mutex_;
  std::condition_variable work_, settled_;
  std::deque<Handed> queue_;  // not yet dealt with
  uint64_t queuedBytes_ = 0;
  bool woken_ = false;  // the thread may take the queue
  bool busy_ = false;   // the thread is dealing with one
  bool stopping_ = false;
  int error_ = 0;
  uint64_t unsynced_ = 0;  // bytes handed over since the thread's last sync
  enum class State { kUnknown, kOn, kOff } state_ = State::kUnknown;
  int owner_ = 0;           // the process that started the thread
  uint64_t openFiles_ = 0;  // the limit of open files when it was started
  std::thread* thread_ = nullptr;
};

}  // namespace kelvor
