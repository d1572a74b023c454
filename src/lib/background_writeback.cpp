#include "lib/background_writeback.h"

#include <unistd.h>

#include <cerrno>

#include "lib/file_system.h"
#include "lib/posix_file_system.h"

namespace kelvor {
namespace {

// What a sync reports when the bytes did not reach the device; anything else (a file system that cannot sync a
// file on its own, say) is left to the commit's own syncs.
bool IsWritebackError(int err) { return err == EIO || err == ENOSPC || err == EDQUOT; }

}  // namespace

BackgroundWriteback::~BackgroundWriteback() {
  if (thread_ == nullptr || owner_ != ::getpid()) return;  // a forked child has no thread to stop
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_->join();
  delete thread_;
}

bool BackgroundWriteback::Usable() {
  if (state_ == State::kOn) return owner_ == ::getpid();
  if (state_ == State::kOff) return false;
  state_ = State::kOff;
  uint64_t limit = 0;
  if (files_.OpenFilesLimit(limit) != 0 || limit < kMinimumOpenFiles) return false;
  try {
    thread_ = new std::thread([this] { Work(); });
  } catch (...) {  // no thread to be had: the caller starts its writeback itself
    return false;
  }
  owner_ = ::getpid();
  openFiles_ = limit;
  state_ = State::kOn;
  return true;
}

void BackgroundWriteback::Wake() {
  woken_ = true;
  work_.notify_one();
}

bool BackgroundWriteback::Hand(int fd) {
  if (!Usable()) return false;
  std::lock_guard lock(mutex_);
  if (queue_.size() + (busy_ ? 1 : 0) >= kMostHeld) return false;
  // The lowest free number: a high one means the table is filling up.
  int copy = -1;
  if (files_.Duplicate(fd, copy) != 0) return false;
  if (static_cast<uint64_t>(copy) + kSpareDescriptors >= openFiles_) {
    files_.Close(copy);
    return false;
  }
  FileStatus st;
  const uint64_t bytes = files_.Status(copy, st) == 0 && st.size > 0 ? static_cast<uint64_t>(st.size) : 0;
  queue_.push_back({copy, bytes});
  queuedBytes_ += bytes;
  if (!woken_ && (queue_.size() >= kWakeAtFiles || queuedBytes_ >= kWakeAtBytes)) Wake();
  return true;
}

int BackgroundWriteback::Settle() {
  if (state_ != State::kOn || owner_ != ::getpid()) return 0;
  std::unique_lock lock(mutex_);
  if (!queue_.empty()) Wake();
  settled_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return error_;
}

int BackgroundWriteback::StartOne(const Handed& file) {
  const int err = files_.StartWritebackNow(file.fd);
  unsynced_ += file.bytes;
  if (err != 0 || unsynced_ < kSyncEvery) return err;
  unsynced_ = 0;
  return files_.SyncData(file.fd);
}

void BackgroundWriteback::Work() {
  uint64_t rightsSeen = 0;  // the thread starts with the rights of the one that started it
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || (woken_ && !queue_.empty()); });
    if (queue_.empty()) return;  // stopping, and every file dealt with
    const Handed file = queue_.front();
    queue_.pop_front();
    if (queue_.empty()) {
      woken_ = false;
      queuedBytes_ = 0;
    }
    busy_ = true;
    const bool ending = stopping_;  // the process is ending: nothing waits for the writeback any more
    lock.unlock();

    // It acts on descriptors only, but with the rights every other thread of the process has (FileSystem::ActAs).
    files_.TakeCurrentRights(rightsSeen);
    const int err = ending ? 0 : StartOne(file);
    files_.Close(file.fd);

    lock.lock();
    if (IsWritebackError(err) && error_ == 0) error_ = err;
    busy_ = false;
    if (queue_.empty()) settled_.notify_all();
  }
}

}  // namespace kelvor
