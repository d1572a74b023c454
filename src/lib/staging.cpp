#include "lib/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/file_failure.h"
#include "lib/file_layer.h"

namespace kelvor {
namespace {

// KVJ1: the operations only. KVJ2: the identity (JournalIdentity) before them.
constexpr char kJournalMagic[4] = {'K', 'V', 'J', '1'};
constexpr char kJournalMagicWithIdentity[4] = {'K', 'V', 'J', '2'};

uint64_t Checksum(const std::string& data) {
  return Crc64Update(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()),
                     0xFFFFFFFFFFFFFFFFULL);
}

uint16_t SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return NoteFileFailureCode("open", path, errno);
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  return rc == 0 ? kFileOk : NoteFileFailureCode("sync", path, err);
}

uint16_t SyncAll(const std::set<std::string>& paths) {
  for (const auto& p : paths) {
    uint16_t code = SyncPath(p);
    if (code != kFileOk) return code;
  }
  return kFileOk;
}

// From this many paths on one file system, one syncfs makes them durable instead of one fsync each: it writes back
// every dirty page, inode and directory block of the file system and flushes the device cache once, where every
// fsync pays a synchronous inode write and a cache flush of its own.
constexpr size_t kSyncWholeFileSystemFrom = 8;

// The writeback errors of a file that syncfs has already written back: a descriptor opened now still reports an
// error nobody has seen, and waiting on a clean file costs no I/O.
uint16_t CheckWrittenBack(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return NoteFileFailureCode("open", path, errno);
  int rc = ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  return rc == 0 ? kFileOk : NoteFileFailureCode("sync", path, err);
}

// Syncs the file system that holds dir; false when syncfs is not available there (nothing was done then).
bool SyncFileSystemOf(const std::string& dir, uint16_t& code) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    code = NoteFileFailureCode("open", dir, errno);
    return true;
  }
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && (err == ENOSYS || err == EOPNOTSUPP)) return false;
  code = rc == 0 ? kFileOk : NoteFileFailureCode("sync the file system of", dir, err);
  return true;
}

// Makes the regular files and the directories (their entries) durable. Every path is grouped by the file system of
// its directory (a file we created is never a mount point of its own): a group of a few paths is synced path by
// path, a larger one by one syncfs of its file system, after which each file's own writeback errors are checked.
// secondNames are files whose bytes this run did not write (second names of old files): they are synced like the
// others in a small group, but have no writeback of this run to check after a syncfs.
uint16_t MakeDurable(const std::set<std::string>& files, const std::set<std::string>& dirs,
                     const std::set<std::string>& secondNames = {}) {
  struct Group {
    std::set<std::string> files, dirs, secondNames;
  };
  std::map<dev_t, Group> groups;
  std::map<std::string, dev_t> deviceOf;  // one stat per directory
  auto groupOf = [&](const std::string& dir, uint16_t& code) -> Group* {
    auto known = deviceOf.find(dir);
    if (known == deviceOf.end()) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) {
        code = NoteFileFailureCode("stat", dir, errno);
        return nullptr;
      }
      known = deviceOf.emplace(dir, st.st_dev).first;
    }
    return &groups[known->second];
  };
  uint16_t code = kFileOk;
  for (const auto& d : dirs) {
    Group* g = groupOf(d, code);
    if (!g) return code;
    g->dirs.insert(d);
  }
  for (const auto& f : files) {
    Group* g = groupOf(DirectoryOf(f), code);
    if (!g) return code;
    g->files.insert(f);
  }
  for (const auto& f : secondNames) {
    Group* g = groupOf(DirectoryOf(f), code);
    if (!g) return code;
    g->secondNames.insert(f);
  }
  for (const auto& [dev, g] : groups) {
    if (g.files.size() + g.secondNames.size() + g.dirs.size() >= kSyncWholeFileSystemFrom &&
        SyncFileSystemOf(!g.dirs.empty()    ? *g.dirs.begin()
                         : !g.files.empty() ? DirectoryOf(*g.files.begin())
                                            : DirectoryOf(*g.secondNames.begin()),
                         code)) {
      if (code != kFileOk) return code;
      for (const auto& f : g.files)
        if ((code = CheckWrittenBack(f)) != kFileOk) return code;
      continue;
    }
    if ((code = SyncAll(g.files)) != kFileOk || (code = SyncAll(g.secondNames)) != kFileOk ||
        (code = SyncAll(g.dirs)) != kFileOk)
      return code;
  }
  return kFileOk;
}

void PutBlob(std::string& out, const std::string& s) {
  uint8_t len[4];
  PutU32(len, static_cast<uint32_t>(s.size()));
  out.append(reinterpret_cast<const char*>(len), 4);
  out.append(s);
}

bool GetBlob(const std::string& in, size_t& at, std::string& s) {
  if (in.size() - at < 4) return false;
  uint32_t len = GetU32(reinterpret_cast<const uint8_t*>(in.data() + at));
  at += 4;
  if (in.size() - at < len) return false;
  s.assign(in, at, len);
  at += len;
  return true;
}

void PutU64Bytes(std::string& out, uint64_t v) {
  uint8_t b[8];
  PutU64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

std::string EncodeJournal(const std::vector<StagedOp>& ops, const std::optional<JournalIdentity>& identity) {
  std::string out(identity ? kJournalMagicWithIdentity : kJournalMagic, 4);
  if (identity) {
    PutBlob(out, identity->from);
    PutBlob(out, identity->to);
    PutU64Bytes(out, identity->fromSum);
    PutU64Bytes(out, identity->toSum);
  }
  uint8_t n[4];
  PutU32(n, static_cast<uint32_t>(ops.size()));
  out.append(reinterpret_cast<const char*>(n), 4);
  for (const auto& op : ops) {
    out.push_back(static_cast<char>(op.kind));
    PutBlob(out, op.path);
    PutBlob(out, op.target);
    PutU32(n, op.offset);
    out.append(reinterpret_cast<const char*>(n), 4);
    PutBlob(out, op.bytes);
  }
  PutU64Bytes(out, Checksum(out));
  return out;
}

bool DecodeJournal(const std::string& in, std::vector<StagedOp>& ops, std::optional<JournalIdentity>& identity) {
  if (in.size() < 16) return false;
  const bool withIdentity = in.compare(0, 4, kJournalMagicWithIdentity, 4) == 0;
  if (!withIdentity && in.compare(0, 4, kJournalMagic, 4) != 0) return false;
  std::string body = in.substr(0, in.size() - 8);
  if (Checksum(body) != GetU64(reinterpret_cast<const uint8_t*>(in.data() + in.size() - 8))) return false;
  size_t at = 4;
  if (withIdentity) {
    JournalIdentity id;
    if (!GetBlob(body, at, id.from) || !GetBlob(body, at, id.to) || body.size() - at < 16) return false;
    id.fromSum = GetU64(reinterpret_cast<const uint8_t*>(body.data() + at));
    id.toSum = GetU64(reinterpret_cast<const uint8_t*>(body.data() + at + 8));
    at += 16;
    identity = id;
  }
  if (body.size() - at < 4) return false;
  uint32_t count = GetU32(reinterpret_cast<const uint8_t*>(body.data() + at));
  at += 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= body.size()) return false;
    StagedOp op{static_cast<StagedOp::Kind>(static_cast<uint8_t>(body[at++])), {}, {}, 0, {}};
    if (!GetBlob(body, at, op.path) || !GetBlob(body, at, op.target)) return false;
    if (body.size() - at < 4) return false;
    op.offset = GetU32(reinterpret_cast<const uint8_t*>(body.data() + at));
    at += 4;
    if (!GetBlob(body, at, op.bytes)) return false;
    ops.push_back(std::move(op));
  }
  return at == body.size();
}

uint16_t WriteWhole(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return NoteFileFailureCode("create", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      return NoteFileFailureCode("write", path, err);
    }
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return NoteFileFailureCode("sync", path, err);
  }
  if (::close(fd) != 0) return NoteFileFailureCode("close", path, errno);
  return kFileOk;
}

// Applies the operations; each one can be applied again after an interruption with the same result.
uint16_t ApplyOps(const std::vector<StagedOp>& ops) {
  std::set<std::string> dirs, files;
  for (const auto& op : ops) {
    struct stat st {};
    switch (op.kind) {
      case StagedOp::kReplace:
        if (::rename(op.path.c_str(), op.target.c_str()) != 0) {
          const int err = errno;
          // A staged file that is gone was renamed by an earlier attempt.
          if (err == ENOENT && ::lstat(op.path.c_str(), &st) != 0 && errno == ENOENT) break;
          return NoteFileFailureCode("rename", op.path + " to " + op.target, err);
        }
        dirs.insert(DirectoryOf(op.target));
        break;
      case StagedOp::kErase:
        if (::unlink(op.path.c_str()) != 0 && errno != ENOENT) return NoteFileFailureCode("erase", op.path, errno);
        dirs.insert(DirectoryOf(op.path));
        break;
      case StagedOp::kRemoveDir: {
        if (::rmdir(op.path.c_str()) != 0 && errno != ENOENT)
          return NoteFileFailureCode("remove directory", op.path, errno);
        // Gone now: the erases that emptied it need no sync of it, only of its parent.
        std::string dir = op.path;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        dirs.erase(dir);
        dirs.insert(DirectoryOf(dir));
        break;
      }
      case StagedOp::kWriteAt: {
        int fd = ::open(op.path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return NoteFileFailureCode("open", op.path, errno);
        ssize_t w = ::pwrite(fd, op.bytes.data(), op.bytes.size(), op.offset);
        int err = errno;
        ::close(fd);
        if (w != static_cast<ssize_t>(op.bytes.size())) return NoteFileFailureCode("write", op.path, w < 0 ? err : EIO);
        files.insert(op.path);
        break;
      }
      default:
        return kFileInvalidArgument;
    }
  }
  return MakeDurable(files, dirs);
}

uint16_t ReadWhole(const std::string& path, std::string& out, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    return missing ? kFileOk : NoteFileFailureCode("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    NoteFileFailure("open", path, EISDIR, S_ISDIR(st.st_mode) ? nullptr : "not a regular file");
    ::close(fd);
    return kFileNotRegular;
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      ::close(fd);
      return NoteFileFailureCode("read", path, err);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return kFileOk;
}

// An operation that can never be applied: refused before a journal names it, since every later run would then try
// it again and stop, with the operations before it already applied.
bool CanNeverApply(const StagedOp& op) {
  switch (op.kind) {
    case StagedOp::kReplace:
      return !CanReplaceOrErase(op.target);
    case StagedOp::kErase:
      return !CanReplaceOrErase(op.path);
    case StagedOp::kRemoveDir: {
      std::string dir = op.path;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      const std::string last = dir.substr(dir.rfind('/') + 1);
      return last == "." || last == "..";  // rmdir refuses both
    }
    case StagedOp::kWriteAt:
      return !CanReplaceOrErase(op.path);  // a directory cannot be written either
  }
  return true;
}

}  // namespace

bool CanReplaceOrErase(const std::string& path) {
  struct stat st {};
  if (HasZeroByte(path)) return false;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  NoteFileFailure("replace", path, EISDIR);
  return false;
}

void ClearStagedName(const std::string& staged) {
  CurrentTransaction().ForgetStaged(staged);
  struct stat st {};
  if (!HasZeroByte(staged) && ::lstat(staged.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(staged.c_str());
}

std::string StagedNameFor(const std::string& target) {
  std::string staged = target + ".kvtmp";
  if (staged.size() <= kMaxFileName) return staged;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Checksum(target)));
  std::string dir = DirectoryOf(target);
  return dir + "/kvtmp-" + hex;
}

void Transaction::Replace(const std::string& staged, const std::string& target, bool targetVerified) {
  if (HasZeroByte(staged) || HasZeroByte(target)) {
    // The rename would act on other files: the rung cannot complete.
    if (!HasZeroByte(staged)) ::unlink(staged.c_str());
    MarkIoFailure();
    return;
  }
  Supersede(target, staged);
  replaceOf_[target] = stagedAt_[staged] = ops_.size();
  ops_.push_back({StagedOp::kReplace, staged, target, 0, {}, targetVerified});
}

void Transaction::Supersede(const std::string& target, const std::string& keep) {
  // The file at `keep` is the new one now: whatever named it before named other bytes.
  ForgetStaged(keep);
  if (auto earlier = replaceOf_.find(target); earlier != replaceOf_.end()) {
    const std::string stale = ops_[earlier->second].path;
    DropOp(earlier->second);
    ::unlink(stale.c_str());
    ForgetDurable(stale);
  }
  if (target != keep)
    if (auto placed = std::find(placed_.begin(), placed_.end(), target); placed != placed_.end()) {
      placed_.erase(placed);
      ::unlink(target.c_str());
      ForgetDurable(target);
    }
}

void Transaction::ForgetStaged(const std::string& staged) {
  if (auto at = stagedAt_.find(staged); at != stagedAt_.end()) {
    DropOp(at->second);
    ForgetDurable(staged);
  }
}

// Rare (a name staged twice): the index is rebuilt.
void Transaction::DropOp(size_t index) {
  ops_.erase(ops_.begin() + static_cast<std::ptrdiff_t>(index));
  replaceOf_.clear();
  stagedAt_.clear();
  for (size_t i = 0; i < ops_.size(); ++i)
    if (ops_[i].kind == StagedOp::kReplace) replaceOf_[ops_[i].target] = stagedAt_[ops_[i].path] = i;
}

void Transaction::ForgetDurable(const std::string& path) { std::erase(durable_, path); }
void Transaction::ReplaceBySecondName(const std::string& staged, const std::string& target) {
  Replace(staged, target, true);
  if (!ops_.empty() && ops_.back().path == staged) ops_.back().secondName = true;
}
// A name with a zero byte names no file, so there is nothing to erase or remove.
void Transaction::Erase(const std::string& path, bool verified) {
  if (!HasZeroByte(path)) ops_.push_back({StagedOp::kErase, path, {}, 0, {}, verified});
}
void Transaction::RemoveDirectory(const std::string& path) {
  if (!HasZeroByte(path)) ops_.push_back({StagedOp::kRemoveDir, path, {}, 0, {}});
}
void Transaction::WriteAt(const std::string& path, uint32_t offset, const std::string& bytes) {
  ops_.push_back({StagedOp::kWriteAt, path, {}, offset, bytes});
}
void Transaction::MustBeDurable(const std::string& path) { durable_.push_back(path); }

bool Transaction::InNewDirectory(const std::string& path) const {
  return std::find(created_.begin(), created_.end(), DirectoryOf(path)) != created_.end();
}

void Transaction::Placed(const std::string& path) {
  Supersede(path, path);
  placed_.push_back(path);
}

bool Transaction::CreateDirectory(const std::string& path) {
  return MakeMissingDirectories(path, [this](const std::string& dir) {
    std::string made = dir.substr(0, dir.size() - 1);
    const NewFileOwner owner = OwnerForNewFile(made);
    if (::mkdir(dir.c_str(), 0777) != 0) return false;
    // It belongs to whoever owns the directory it was made in, as the board's files do.
    if (const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
      GiveOwner(fd, owner);
      ::close(fd);
    }
    created_.push_back(made);
    durable_.push_back(made);
    return true;
  });
}

std::string Transaction::PathFor(const std::string& target) const {
  const auto staged = replaceOf_.find(target);
  return staged == replaceOf_.end() ? target : ops_[staged->second].path;
}

void Transaction::Discard() {
  if (!journaled_)
    for (const auto& op : ops_)
      if (op.kind == StagedOp::kReplace) ::unlink(op.path.c_str());
  if (!journaled_) {
    for (const auto& p : placed_) ::unlink(p.c_str());
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  }
  ops_.clear();
  replaceOf_.clear();
  stagedAt_.clear();
  durable_.clear();
  created_.clear();
  placed_.clear();
  identity_.reset();
  ioFailure_ = false;
  journaled_ = false;
}

uint16_t Transaction::Commit(const std::string& journalPath) {
  uint16_t code = Prepare(journalPath);
  return code != kFileOk ? code : Apply(journalPath);
}

// Once the journal is durable the staged files belong to it: a failure while applying leaves them (and the journal)
// for the next run to finish with, so nothing may discard them.

uint16_t Transaction::Prepare(const std::string& journalPath) {
  for (const auto& op : ops_)
    if (!op.verified && CanNeverApply(op)) {
      NoteFileFailure(op.kind == StagedOp::kReplace ? "replace" : "erase or remove",
                      op.kind == StagedOp::kReplace ? op.target : op.path, EISDIR);
      return kFileAccessDenied;
    }
  // 1. The staged files and new entries are durable before anything refers to them.
  std::set<std::string> files, secondNames, dirs;
  for (const auto& op : ops_) {
    if (op.kind != StagedOp::kReplace) continue;
    (op.secondName ? secondNames : files).insert(op.path);
    dirs.insert(DirectoryOf(op.path));
  }
  for (const auto& p : placed_) {
    secondNames.insert(p);
    dirs.insert(DirectoryOf(p));
  }
  for (const auto& p : durable_) {
    files.insert(p);
    secondNames.erase(p);  // written after all
    dirs.insert(DirectoryOf(p));
  }
  uint16_t code = MakeDurable(files, dirs, secondNames);
  if (code != kFileOk) return code;
  if (ops_.empty()) {
    durable_.clear();
    created_.clear();
    placed_.clear();
    return kFileOk;
  }
  // 2. The journal names every operation; once it is durable the rung is decided.
  std::string tmp = journalPath + ".tmp";
  code = WriteWhole(tmp, EncodeJournal(ops_, identity_));
  if (code != kFileOk) {
    ::unlink(tmp.c_str());
    return code;
  }
  if (::rename(tmp.c_str(), journalPath.c_str()) != 0) {
    code = NoteFileFailureCode("rename", tmp + " to " + journalPath, errno);
    ::unlink(tmp.c_str());
    return code;
  }
  // From here on the journal may be found by the next run, which needs the staged files.
  journaled_ = true;
  return SyncPath(DirectoryOf(journalPath));
}

uint16_t Transaction::Apply(const std::string& journalPath) {
  if (ops_.empty()) return kFileOk;
  const std::vector<StagedOp> ops = std::move(ops_);
  ops_.clear();
  replaceOf_.clear();
  stagedAt_.clear();
  durable_.clear();
  created_.clear();
  placed_.clear();
  identity_.reset();
  journaled_ = false;
  // 3. Apply, then 4. forget the journal.
  uint16_t code = ApplyOps(ops);
  if (code != kFileOk) return code;
  if (::unlink(journalPath.c_str()) != 0) return NoteFileFailureCode("erase", journalPath, errno);
  return SyncPath(DirectoryOf(journalPath));
}

Transaction& CurrentTransaction() {
  static Transaction current;
  return current;
}

uint64_t ChecksumOf(const std::string& bytes) { return Checksum(bytes); }

uint16_t ReadFileBytes(const std::string& path, std::string& out) {
  bool missing = false;
  out.clear();
  uint16_t code = ReadWhole(path, out, missing);
  if (code == kFileOk && missing) {
    NoteFileFailure("open", path, ENOENT);
    return kFileNotFound;
  }
  return code;
}

Recovery RecoverJournal(const std::string& journalPath, const std::string& configPath, JournalIdentity* found) {
  ::unlink((journalPath + ".tmp").c_str());
  std::string data;
  bool missing = false;
  if (ReadWhole(journalPath, data, missing) != kFileOk) return Recovery::kFailed;
  if (missing) return Recovery::kNothing;
  std::vector<StagedOp> ops;
  std::optional<JournalIdentity> identity;
  auto removeJournal = [&] {
    if (::unlink(journalPath.c_str()) != 0) return NoteFileFailureCode("erase", journalPath, errno);
    return SyncPath(DirectoryOf(journalPath));
  };
  if (!DecodeJournal(data, ops, identity)) {
    // Torn: it was never complete, so none of its operations ran.
    return removeJournal() == kFileOk ? Recovery::kNothing : Recovery::kFailed;
  }
  if (identity) {
    if (found) *found = *identity;
    std::string config;
    if (ReadFileBytes(configPath, config) != kFileOk) return Recovery::kFailed;
    const uint64_t sum = Checksum(config);
    if (sum != identity->fromSum && sum != identity->toSum) {
      // Not the kelvor.dat it was written for, neither before nor after its step: applying it would put files of
      // another revision into this installation.
      for (const auto& op : ops)
        if (op.kind == StagedOp::kReplace) ClearStagedName(op.path);
      return removeJournal() == kFileOk ? Recovery::kStale : Recovery::kFailed;
    }
  }
  if (ApplyOps(ops) != kFileOk) return Recovery::kFailed;
  return removeJournal() == kFileOk ? Recovery::kCompleted : Recovery::kFailed;
}

}  // namespace kelvor
