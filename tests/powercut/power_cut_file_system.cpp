#include "power_cut_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "lib/paths.h"

namespace kelvor::test {
namespace {

// Names the object behind an open descriptor, so it still reaches the right file after a rename or
// an unlink of the path it was opened by.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives an empty string.
std::string ReadLinkAt(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// O_EXCL makes an existing file an error, as Rebuild writes into a tree it has just cleared. The
// umask may remove bits of mode here, which is why Rebuild calls chmod afterwards. A short write
// continues from done.
bool WriteWhole(const std::string& path, const std::string& bytes, uint32_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

// Must run before the operation touches inner_. The count rises before the comparison: with cutAt_
// 3, two operations go through and the third is counted and traced but refused. Once cut, nothing
// more is counted, so count_ stays at 3 until Resume.
bool PowerCutFileSystem::Happens(const char* kind, const std::string& path) {
  if (cut_) return false;
  ++count_;
  if (keepTrace_) trace_.push_back(std::string(kind) + " " + path);
  if (cutAt_ != 0 && count_ == cutAt_) {
    cut_ = true;
    return false;
  }
  return true;
}

PowerCutFileSystem::Id PowerCutFileSystem::IdOf(const FileStatus& st, bool fresh) {
  const std::pair<uint64_t, uint64_t> key{st.device, st.inode};
  auto known = ids_.find(key);
  if (!fresh && known != ids_.end()) return known->second;
  const Id id = nextId_++;
  ids_[key] = id;
  devices_[id] = st.device;
  meta_[id] = {st.mode & 07777, st.owner, st.group};
  return id;
}

// Only looks Ids up and never assigns one, so a directory that Start or a later operation did not
// register yields 0, which Changed ignores. The parent is resolved through symbolic links.
std::pair<PowerCutFileSystem::Id, std::string> PowerCutFileSystem::Locate(const std::string& path) {
  const std::string p = WithoutTrailingSlashes(path);
  const size_t slash = p.rfind('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  if (name.empty() || name == "." || name == "..") return {0, name};
  FileStatus st;
  if (inner_.StatusOf(dir, true, st) != 0) return {0, name};
  const auto known = ids_.find({st.device, st.inode});
  return {known == ids_.end() ? 0 : known->second, name};
}

// Links are not followed, so a symbolic link is an object of its own, with its target kept for
// Rebuild.
std::optional<PowerCutFileSystem::Entry> PowerCutFileSystem::EntryAt(const std::string& path, bool fresh) {
  FileStatus st;
  if (inner_.StatusOf(path, false, st) != 0) return std::nullopt;
  Entry e{IdOf(st, fresh), st.kind, {}};
  if (st.kind == FileStatus::Kind::kLink) e.linkTarget = ReadLinkAt(path);
  return e;
}

// Stamps the change with the current ops_, so callers raise ops_ first. Two changes made under one
// value, like the sides of a rename, are kept or lost together.
void PowerCutFileSystem::Changed(Id dir, const std::string& name, std::optional<Entry> now) {
  if (dir != 0) pendingDirs_.push_back({ops_, dir, name, std::move(now)});
}

// Reads at explicit offsets through inner_, so it is not counted as an operation and still works
// whatever the cut state.
bool PowerCutFileSystem::ReadBytes(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd = -1;
  if (inner_.Open(path, O_RDONLY | O_CLOEXEC, 0, fd) != 0) return false;
  char buf[65536];
  for (;;) {
    size_t got = 0;
    if (inner_.Read(fd, buf, sizeof buf, static_cast<int64_t>(bytes.size()), got) != 0) {
      inner_.Close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.append(buf, got);
  }
  inner_.Close(fd);
  return true;
}

void PowerCutFileSystem::Snapshot(Id id, const std::string& path, FileStatus::Kind kind) {
  // Followed: a descriptor's file is named by its /proc/self/fd link.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) durableTimes_[id] = {st.st_atim, st.st_mtim};
  if (kind == FileStatus::Kind::kDirectory) {
    std::vector<ListedEntry> listed;
    inner_.List(path, listed);
    Entries& entries = durableEntries_[id];
    entries.clear();
    for (const auto& l : listed)
      if (auto e = EntryAt(Join(path, l.name), false)) entries[l.name] = *e;
    std::erase_if(pendingDirs_, [id](const DirChange& c) { return c.dir == id; });
  } else if (kind == FileStatus::Kind::kRegular) {
    Content& c = durableContent_[id];
    ReadBytes(path, c.bytes);
    c.meta = meta_[id];
    pendingWrites_.erase(id);
  }
}

// error must come in empty, since the result depends on it. Symbolic links need no step of their
// own, as the target is part of the directory entry.
bool PowerCutFileSystem::SnapshotTree(Id id, const std::string& path, std::string& error) {
  Snapshot(id, path, FileStatus::Kind::kDirectory);
  // Iterates over a copy, so that changes the recursion makes to durableEntries_ cannot disturb
  // the loop.
  for (const auto& [name, e] : Entries(durableEntries_[id])) {
    const std::string p = Join(path, name);
    if (e.kind == FileStatus::Kind::kDirectory) {
      if (!SnapshotTree(e.id, p, error)) return false;
    } else if (e.kind == FileStatus::Kind::kRegular) {
      Snapshot(e.id, p, e.kind);
    }
  }
  return error.empty();
}

bool PowerCutFileSystem::Start(const std::vector<std::string>& roots, std::string& error) {
  ids_.clear();
  devices_.clear();
  roots_.clear();
  meta_.clear();
  durableContent_.clear();
  durableEntries_.clear();
  pendingDirs_.clear();
  pendingWrites_.clear();
  fds_.clear();
  trace_.clear();
  count_ = cutAt_ = ops_ = 0;
  cut_ = false;
  for (const std::string& root : roots) {
    FileStatus st;
    if (inner_.StatusOf(root, true, st) != 0 || st.kind != FileStatus::Kind::kDirectory) {
      error = "no directory " + root;
      return false;
    }
    roots_.emplace_back(root, IdOf(st, true));
    if (!SnapshotTree(roots_.back().second, root, error)) return false;
  }
  return true;
}

// An open counts as a change whenever O_CREAT or O_TRUNC is given, even if the file exists and is
// left as it was.
int PowerCutFileSystem::Open(const std::string& path, int flags, uint32_t createMode, int& fd) {
  const bool changes = (flags & (O_CREAT | O_TRUNC)) != 0;
  if (cut_ || (changes && !Happens("open", path))) return EIO;
  FileStatus before;
  // Has to be asked before the open, because afterwards a created file looks like one that was
  // there already.
  const bool existed = inner_.StatusOf(path, false, before) == 0;
  const auto [dir, name] = changes ? Locate(path) : std::pair<Id, std::string>{0, {}};
  if (const int err = inner_.Open(path, flags, createMode, fd); err != 0) return err;
  Descriptor d{0, path, 0, (flags & O_APPEND) != 0};
  FileStatus st;
  if (inner_.Status(fd, st) == 0) {
    const auto known = ids_.find({st.device, st.inode});
    if (!existed && dir != 0) {
      ++ops_;
      d.id = IdOf(st, true);
      Changed(dir, name, Entry{d.id, st.kind, {}});
    } else if (known != ids_.end()) {
      d.id = known->second;
      // The truncation joins the file's writes as an entry of its own, so a power cut can lose it
      // and bring the old content back.
      if (existed && (flags & O_TRUNC) && st.kind == FileStatus::Kind::kRegular)
        pendingWrites_[d.id].push_back({0, {}, true});
    }
  }
  fds_[fd] = d;
  return 0;
}

// Not stopped by a cut, so descriptors are released even when the machine is off.
int PowerCutFileSystem::Close(int fd) {
  fds_.erase(fd);
  return inner_.Close(fd);
}

int PowerCutFileSystem::Read(int fd, void* buffer, size_t n, int64_t offset, size_t& got) {
  got = 0;
  if (cut_) return EIO;
  const int err = inner_.Read(fd, buffer, n, offset, got);
  // A negative offset means the descriptor's own position, which is followed here because a later
  // Write needs it to record where its bytes went.
  if (offset < 0) fds_[fd].at += static_cast<int64_t>(got);
  return err;
}

int PowerCutFileSystem::Write(int fd, const void* buffer, size_t n, int64_t offset, size_t& put) {
  put = 0;
  Descriptor& d = fds_[fd];
  if (!Happens("write", d.path)) return EIO;
  int64_t at = offset;
  if (offset < 0) {
    at = d.at;
    FileStatus st;
    // An append lands at the end of the file, not at the tracked position. The size is taken
    // before the write: 4 bytes appended to a 10-byte file are recorded at offset 10, and d.at
    // becomes 14.
    if (d.append && inner_.Status(fd, st) == 0) at = st.size;
  }
  const int err = inner_.Write(fd, buffer, n, offset, put);
  if (offset < 0) d.at = at + static_cast<int64_t>(put);
  // Records the bytes actually written, so a short write leaves only that part pending.
  if (d.id != 0 && put > 0) pendingWrites_[d.id].push_back({at, std::string(static_cast<const char*>(buffer), put)});
  return err;
}

int PowerCutFileSystem::Status(int fd, FileStatus& status) { return cut_ ? EIO : inner_.Status(fd, status); }

int PowerCutFileSystem::SetStatusFlags(int fd, int flags) {
  if (cut_) return EIO;
  const int err = inner_.SetStatusFlags(fd, flags);
  // Write depends on this flag to find the offset of later appends.
  if (err == 0) fds_[fd].append = (flags & O_APPEND) != 0;
  return err;
}

int PowerCutFileSystem::Sync(int fd) {
  const Descriptor d = fds_[fd];
  if (!Happens("fsync", d.path)) return EIO;
  FileStatus st;
  if (const int err = inner_.Status(fd, st); err != 0) return err;
  const bool isDir = st.kind == FileStatus::Kind::kDirectory;
  // Decided after Happens, so dropped syncs are still counted and a dropped sync uses up an
  // operation number like a real one.
  if ((isDir && drop_ == DroppedSyncs::kDirectories) || (!isDir && drop_ == DroppedSyncs::kFiles)) return 0;
  if (const int err = inner_.Sync(fd); err != 0) return err;
  if (d.id != 0) Snapshot(d.id, ProcPath(fd), st.kind);
  return 0;
}

// Counted although the model does not change, so a cut can fall on it.
int PowerCutFileSystem::StartWriteback(int fd) {
  return Happens("sync_file_range", fds_[fd].path) ? inner_.StartWriteback(fd) : EIO;
}

int PowerCutFileSystem::WaitWriteback(int fd) {
  return Happens("sync_file_range", fds_[fd].path) ? inner_.WaitWriteback(fd) : EIO;
}

int PowerCutFileSystem::SyncFileSystem(int fd) {
  if (!Happens("syncfs", fds_[fd].path)) return EIO;
  if (drop_ == DroppedSyncs::kFileSystems) return 0;
  if (const int err = inner_.SyncFileSystem(fd); err != 0) return err;
  FileStatus synced;
  if (const int err = inner_.Status(fd, synced); err != 0) return err;
  const auto on = [&](Id id) { return devices_[id] == synced.device; };
  std::string error;
  for (const auto& [root, id] : roots_)
    if (on(id)) SnapshotTree(id, root, error);
  std::erase_if(pendingDirs_, [&](const DirChange& c) { return on(c.dir); });
  std::erase_if(pendingWrites_, [&](const auto& w) { return on(w.first); });
  return 0;
}

int PowerCutFileSystem::SetOwner(int fd, uint32_t owner, uint32_t group) {
  if (!Happens("fchown", fds_[fd].path)) return EIO;
  const int err = inner_.SetOwner(fd, owner, group);
  FileStatus st;
  // The owner and group are read back rather than taken from the arguments, since fchown leaves an
  // id unchanged when it is passed as -1.
  if (err == 0 && fds_[fd].id != 0 && inner_.Status(fd, st) == 0) {
    meta_[fds_[fd].id].owner = st.owner;
    meta_[fds_[fd].id].group = st.group;
  }
  return err;
}

int PowerCutFileSystem::SetMode(int fd, uint32_t mode) {
  if (!Happens("fchmod", fds_[fd].path)) return EIO;
  const int err = inner_.SetMode(fd, mode);
  // Changes the mode as it stands. For a file already synced, the durable copy keeps the old mode
  // until the next Snapshot.
  if (err == 0 && fds_[fd].id != 0) meta_[fds_[fd].id].mode = mode & 07777;
  return err;
}

// Times are not part of the model, so this is only counted and forwarded.
int PowerCutFileSystem::SetModifiedTime(int fd, int64_t seconds) {
  return Happens("futimens", fds_[fd].path) ? inner_.SetModifiedTime(fd, seconds) : EIO;
}

int PowerCutFileSystem::SetTimes(const std::string& path, int64_t accessed, int64_t accessedNs, int64_t modified,
                                 int64_t modifiedNs) {
  return Happens("utimensat", path) ? inner_.SetTimes(path, accessed, accessedNs, modified, modifiedNs) : EIO;
}

int PowerCutFileSystem::LockExclusive(int fd) { return cut_ ? EIO : inner_.LockExclusive(fd); }

// Queries like this one fail after a cut but are not counted, so they never shift the cut points.
int PowerCutFileSystem::StatusOf(const std::string& path, bool followLinks, FileStatus& status) {
  return cut_ ? EIO : inner_.StatusOf(path, followLinks, status);
}
int PowerCutFileSystem::Accessible(const std::string& path, int mode) {
  return cut_ ? EIO : inner_.Accessible(path, mode);
}
int PowerCutFileSystem::RealPath(const std::string& path, std::string& resolved) {
  return cut_ ? EIO : inner_.RealPath(path, resolved);
}
int PowerCutFileSystem::CurrentDirectory(std::string& path) { return cut_ ? EIO : inner_.CurrentDirectory(path); }
int PowerCutFileSystem::List(const std::string& dir, std::vector<ListedEntry>& entries) {
  return cut_ ? EIO : inner_.List(dir, entries);
}

int PowerCutFileSystem::SpaceOf(const std::string& path, SpaceStatus& space) {
  return cut_ ? EIO : inner_.SpaceOf(path, space);
}
int PowerCutFileSystem::InodeFlags(const std::string& path, uint32_t& flags) {
  return cut_ ? EIO : inner_.InodeFlags(path, flags);
}

int PowerCutFileSystem::Rename(const std::string& from, const std::string& to) {
  if (!Happens("rename", from + " -> " + to)) return EIO;
  const auto [fromDir, fromName] = Locate(from);
  const auto [toDir, toName] = Locate(to);
  // Both entries are taken before the rename, while from still exists and to still names the old
  // object.
  const std::optional<Entry> moved = EntryAt(from, false), replaced = EntryAt(to, false);
  if (const int err = inner_.Rename(from, to); err != 0) return err;
  if (moved && replaced && moved->id == replaced->id) return 0;  // two names of one file: nothing happens
  // One number for both sides, so Rebuild cannot keep the removal and lose the new name, or the
  // reverse, while both are pending.
  ++ops_;
  Changed(fromDir, fromName, std::nullopt);
  if (moved) Changed(toDir, toName, moved);
  return 0;
}

int PowerCutFileSystem::Link(const std::string& existing, const std::string& name) {
  if (!Happens("link", existing + " -> " + name)) return EIO;
  const auto [dir, last] = Locate(name);
  // The new name carries the Id of the existing object, by which Rebuild recognises the two as
  // hard links.
  const std::optional<Entry> e = EntryAt(existing, false);
  if (const int err = inner_.Link(existing, name); err != 0) return err;
  ++ops_;
  if (e) Changed(dir, last, e);
  return 0;
}

int PowerCutFileSystem::MakeSymbolicLink(const std::string& target, const std::string& path) {
  if (!Happens("symlink", path)) return EIO;
  const auto [dir, last] = Locate(path);
  if (const int err = inner_.MakeSymbolicLink(target, path); err != 0) return err;
  ++ops_;
  if (const std::optional<Entry> e = EntryAt(path, true)) Changed(dir, last, e);
  return 0;
}

// Only the name is recorded as gone. The object's content and meta_ stay in the model, because
// losing this operation brings the file back.
int PowerCutFileSystem::Erase(const std::string& path) {
  if (!Happens("unlink", path)) return EIO;
  const auto [dir, name] = Locate(path);
  if (const int err = inner_.Erase(path); err != 0) return err;
  ++ops_;
  Changed(dir, name, std::nullopt);
  return 0;
}

int PowerCutFileSystem::MakeDirectory(const std::string& path, uint32_t mode) {
  if (!Happens("mkdir", path)) return EIO;
  const auto [dir, name] = Locate(path);
  if (const int err = inner_.MakeDirectory(path, mode); err != 0) return err;
  FileStatus st;
  if (dir != 0 && inner_.StatusOf(path, false, st) == 0) {
    ++ops_;
    const Id id = IdOf(st, true);
    // The new directory's own entry can survive a cut while the files created in it are lost,
    // which leaves it empty.
    durableEntries_[id];  // nothing of it is durable yet
    Changed(dir, name, Entry{id, st.kind, {}});
  }
  return 0;
}

// The directory's durable entries stay in the model, so if the removal is lost it returns with
// them.
int PowerCutFileSystem::RemoveDirectory(const std::string& path) {
  if (!Happens("rmdir", path)) return EIO;
  const auto [dir, name] = Locate(path);
  if (const int err = inner_.RemoveDirectory(path); err != 0) return err;
  ++ops_;
  Changed(dir, name, std::nullopt);
  return 0;
}

bool PowerCutFileSystem::DurableTimes(Id id, const std::string& path) const {
  const auto t = durableTimes_.find(id);
  if (t == durableTimes_.end()) return true;  // never synced: the time of the rebuild
  const struct timespec times[2] = {t->second.accessed, t->second.modified};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool PowerCutFileSystem::Rebuild(const Mixture& mixture, std::string& error) const {
  std::mt19937_64 random(mixture.seed);
  const bool mixed = mixture.seed != 0;
  const double keep = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  std::set<uint64_t> keptOps;
  for (const auto& c : pendingDirs_)
    if (mixed && !keptOps.contains(c.op) && std::bernoulli_distribution(keep)(random)) keptOps.insert(c.op);
  std::map<Id, Entries> entries = durableEntries_;
  for (const auto& c : pendingDirs_) {
    if (!keptOps.contains(c.op)) continue;
    if (c.now)
      entries[c.dir][c.name] = *c.now;
    else
      entries[c.dir].erase(c.name);
  }
  std::map<Id, size_t> keptWrites;
  for (const auto& [id, writes] : pendingWrites_)
    keptWrites[id] = mixed ? std::uniform_int_distribution<size_t>(0, writes.size())(random) : 0;

  auto contentOf = [&](Id id, Content& c) {
    if (auto d = durableContent_.find(id); d != durableContent_.end()) {
      c = d->second;
    } else {
      c.bytes.clear();
      const auto m = meta_.find(id);
      c.meta = m == meta_.end() ? Meta{0644, 0, 0} : m->second;
    }
    const auto w = pendingWrites_.find(id);
    if (w == pendingWrites_.end()) return;
    for (size_t i = 0; i < keptWrites.at(id); ++i) {
      const FileWrite& fw = w->second[i];
      if (fw.truncate) {
        c.bytes.clear();
        continue;
      }
      const size_t at = static_cast<size_t>(fw.offset);
      if (c.bytes.size() < at + fw.bytes.size()) c.bytes.resize(at + fw.bytes.size(), '\0');
      c.bytes.replace(at, fw.bytes.size(), fw.bytes);
    }
  };

  std::error_code ec;
  for (const auto& [root, id] : roots_)
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
      std::filesystem::remove_all(e.path(), ec);
      if (ec) {
        error = "cannot clear " + e.path().string() + ": " + ec.message();
        return false;
      }
    }
  std::map<Id, std::string> firstName;  // hard links stay hard links
  auto materialize = [&](auto& self, Id dirId, const std::string& path, int depth) -> bool {
    if (depth > 64) return true;
    for (const auto& [name, e] : entries[dirId]) {
      const std::string p = Join(path, name);
      bool ok = true;
      if (e.kind == FileStatus::Kind::kDirectory) {
        const auto m = meta_.find(e.id);
        const Meta meta = m == meta_.end() ? Meta{} : m->second;
        ok = ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), meta.owner, meta.group) == 0 &&
             ::chmod(p.c_str(), meta.mode) == 0 && self(self, e.id, p, depth + 1) && DurableTimes(e.id, p);
      } else if (e.kind == FileStatus::Kind::kRegular) {
        if (auto first = firstName.find(e.id); first != firstName.end()) {
          ok = ::link(first->second.c_str(), p.c_str()) == 0;
        } else {
          Content c;
          contentOf(e.id, c);
          ok = WriteWhole(p, c.bytes, c.meta.mode) && ::chown(p.c_str(), c.meta.owner, c.meta.group) == 0 &&
               ::chmod(p.c_str(), c.meta.mode) == 0 && DurableTimes(e.id, p);
          firstName[e.id] = p;
        }
      } else if (e.kind == FileStatus::Kind::kLink) {
        ok = ::symlink(e.linkTarget.c_str(), p.c_str()) == 0;
      }
      if (!ok) {
        error = "cannot rebuild " + p + ": " + std::strerror(errno);
        return false;
      }
    }
    return true;
  };
  for (const auto& [root, id] : roots_)
    if (!materialize(materialize, id, root, 0) || !DurableTimes(id, root)) return false;
  return true;
}

}  // namespace kelvor::test
