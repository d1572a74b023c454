// A file system for the power-cut tests: it hands every operation to the process's own file system and keeps, beside
// the tree as it stands, what a power cut would leave of it:
//   - a file's content (and mode and owner) is what it held at its last Sync, or at a SyncFileSystem;
//   - a directory's entries are those it had at its last Sync of the directory, or at a SyncFileSystem;
//   - everything later (writes, creations, renames, links, erases, new and removed directories) is pending, and
//     is lost, or kept only in part, when the power goes.
// StartWriteback and WaitWriteback make nothing durable (they neither write the inode nor flush the device).
//
// CutAt(n) stops the machine at the n-th operation that changes something: that operation and every later one fail
// with EIO and change nothing (a descriptor is still closed, so the run that is cut off leaks nothing). Rebuild then
// replaces the tree by what the power cut leaves, with all pending changes lost or with a mixture of them.
// Every file system object is known by an identity of its own (an inode number is reused once a file is gone). The
// tree may have several roots, on file systems of their own (a board's message bases on a second disk): a
// SyncFileSystem makes the roots on its file system durable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/file_system.h"
#include "lib/forwarding_file_system.h"
#include "lib/posix_file_system.h"

namespace kelvor::test {

// What of the pending changes a power cut keeps. seed 0: nothing. Any other seed draws a mixture: each pending
// directory operation is kept or lost (the two sides of a rename go together), and each file keeps its first k
// unsynced writes, in the order they were issued, for a k drawn between none and all.
struct Mixture {
  uint64_t seed = 0;
};

// Test-only breakage of the program's order of durability, to show that the test catches it: the chosen syncs
// report success and make nothing durable.
enum class DroppedSyncs : uint8_t { kNone, kDirectories, kFiles, kFileSystems };

class PowerCutFileSystem final : public ForwardingFileSystem {
 public:
  explicit PowerCutFileSystem(FileSystem& inner = ProcessFileSystem()) : ForwardingFileSystem(inner) {}

  // Takes the tree under each root, as it stands, as durable (an installation at rest on its disks). False with a
  // message when it cannot be read.
  bool Start(const std::vector<std::string>& roots, std::string& error);
  bool Start(const std::string& root, std::string& error) { return Start(std::vector<std::string>{root}, error); }
  // 0: never. The n-th changing operation from Start on is the first that does not happen.
  void CutAt(uint64_t n) { cutAt_ = n; }
  // The machine runs again after a cut that lost nothing (the process was killed, the kernel kept its writes): the
  // tree stays as it stands and what was pending stays pending.
  void Resume() {
    cut_ = false;
    cutAt_ = 0;
  }
  void Drop(DroppedSyncs drop) { drop_ = drop; }
  bool WasCut() const { return cut_; }
  uint64_t Count() const { return count_; }
  // The changing operations so far, "kind path" each (a trace for the report of a failed point).
  const std::vector<std::string>& Trace() const { return trace_; }
  void KeepTrace(bool keep) { keepTrace_ = keep; }

  // Replaces the tree under each root by what the power cut leaves under the mixture. The model itself is left as it
  // was, so that another mixture can be rebuilt from it. False with a message on failure.
  bool Rebuild(const Mixture& mixture, std::string& error) const;

  int Open(const std::string& path, int flags, uint32_t createMode, int& fd) override;
  int Close(int fd) override;
  int Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) override;
  int Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) override;
  int Status(int fd, FileStatus& status) override;
  int SetStatusFlags(int fd, int flags) override;
  int Sync(int fd) override;
  int StartWriteback(int fd) override;
  int WaitWriteback(int fd) override;
  int SyncFileSystem(int fd) override;
  int SetOwner(int fd, uint32_t owner, uint32_t group) override;
  int SetMode(int fd, uint32_t mode) override;
  int SetModifiedTime(int fd, int64_t seconds) override;
  int SetTimes(const std::string& path, int64_t accessed, int64_t accessedNs, int64_t modified,
               int64_t modifiedNs) override;
  int LockExclusive(int fd) override;

  int StatusOf(const std::string& path, bool followLinks, FileStatus& status) override;
  int Accessible(const std::string& path, int mode) override;
  int RealPath(const std::string& path, std::string& resolved) override;
  int CurrentDirectory(std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& existing, const std::string& name) override;
  int MakeSymbolicLink(const std::string& target, const std::string& path) override;
  int Erase(const std::string& path) override;
  int MakeDirectory(const std::string& path, uint32_t mode) override;
  int RemoveDirectory(const std::string& path) override;
  int List(const std::string& dir, std::vector<ListedEntry>& entries) override;
  int SpaceOf(const std::string& path, SpaceStatus& space) override;
  int InodeFlags(const std::string& path, uint32_t& flags) override;

 private:
  using Id = uint64_t;  // 0: not part of the tree under root
  struct Meta {
    uint32_t mode = 0755, owner = 0, group = 0;
  };
  // A file's or directory's times as its last sync made them durable (a sync writes an inode's times with it).
  struct Times {
    struct timespec accessed {
    }, modified{};
  };
  struct Entry {
    Id id = 0;
    FileStatus::Kind kind = FileStatus::Kind::kOther;
    std::string linkTarget;
    bool operator==(const Entry&) const = default;
  };
  using Entries = std::map<std::string, Entry>;
  struct Content {
    std::string bytes;
    Meta meta;
  };
  // One side of a directory operation: name in dir now names entry, or nothing.
  struct DirChange {
    uint64_t op;
    Id dir;
    std::string name;
    std::optional<Entry> now;
  };
  // An unsynced write, or a truncation to zero (O_TRUNC).
  struct FileWrite {
    int64_t offset;
    std::string bytes;
    bool truncate = false;
  };
  struct Descriptor {
    Id id = 0;
    std::string path;
    int64_t at = 0;
    bool append = false;
  };

  // Counts a changing operation; false when the machine is (now) off and the operation must not happen.
  bool Happens(const char* kind, const std::string& path);
  // The directory that holds path's last component and that component; dir 0 when it lies outside the tree.
  std::pair<Id, std::string> Locate(const std::string& path);
  Id IdOf(const FileStatus& st, bool fresh);
  std::optional<Entry> EntryAt(const std::string& path, bool fresh);
  void Changed(Id dir, const std::string& name, std::optional<Entry> now);
  bool ReadBytes(const std::string& path, std::string& bytes);
  // Makes the directory's present entries, or the file's present content, durable.
  void Snapshot(Id id, const std::string& path, FileStatus::Kind kind);
  bool SnapshotTree(Id id, const std::string& path, std::string& error);

  std::vector<std::pair<std::string, Id>> roots_;
  Id nextId_ = 1;
  std::map<std::pair<uint64_t, uint64_t>, Id> ids_;  // (device, inode) of a present object
  std::map<Id, uint64_t> devices_;                   // the file system of each
  std::map<Id, Meta> meta_;                          // as it stands
  std::map<Id, Times> durableTimes_;                 // at the last sync
  // Gives the rebuilt file or directory the times its last sync made durable.
  bool DurableTimes(Id id, const std::string& path) const;
  std::map<Id, Content> durableContent_;
  std::map<Id, Entries> durableEntries_;
  std::vector<DirChange> pendingDirs_;
  std::map<Id, std::vector<FileWrite>> pendingWrites_;
  std::map<int, Descriptor> fds_;
  uint64_t count_ = 0, cutAt_ = 0, ops_ = 0;
  bool cut_ = false;
  DroppedSyncs drop_ = DroppedSyncs::kNone;
  bool keepTrace_ = false;
  std::vector<std::string> trace_;
};

}  // namespace kelvor::test
