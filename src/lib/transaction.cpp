#include "lib/transaction.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "lib/durability.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_owner.h"
#include "lib/file_system.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

// The inode flags that keep an entry from being renamed over, erased or removed, and its directory from changing.
const char* LockFlag(FileSystem& files, const std::string& path) {
  uint32_t flags = 0;
  if (files.InodeFlags(path, flags) != 0) return nullptr;  // nothing there, or no flags kept: nothing to tell
  return (flags & FS_IMMUTABLE_FL) ? "immutable" : (flags & FS_APPEND_FL) ? "append-only" : nullptr;
}

const char* OperationName(StagedOp::Kind kind) {
  switch (kind) {
    case StagedOp::kReplace:
      return "replace";
    case StagedOp::kErase:
      return "erase";
    case StagedOp::kRemoveDir:
      return "remove directory";
    case StagedOp::kWriteAt:
      return "write";
  }
  return "apply";
}

}  // namespace

bool CanReplaceOrErase(FileSystem& files, const std::string& path, FileStatus* found, int* lookup) {
  FileStatus st;
  if (HasZeroByte(path)) return false;
  const int err = files.StatusOf(path, false, st);
  if (lookup) *lookup = err;
  if (err != 0) return true;
  if (found) *found = st;
  if (st.kind != FileStatus::Kind::kDirectory) return true;
  NoteFileFailure("replace", path, EISDIR);
  return false;
}

ApplyRefusal ApplyTest::DirectoryRefusal(const std::string& dir) {
  if (const auto known = dirs_.find(dir); known != dirs_.end()) return known->second;
  ApplyRefusal refusal;
  if (const char* flag = LockFlag(files_, dir))
    refusal = {ApplyRefusal::What::kDirectoryLocked, EPERM, dir, flag};
  else if (const int err = files_.Accessible(dir, W_OK | X_OK); err != 0 && err != ENOENT)
    refusal = {ApplyRefusal::What::kDirectoryNotWritable, err, dir};
  return dirs_[dir] = refusal;
}

ApplyRefusal ApplyTest::StickyRefusal(const std::string& path) {
  // In a sticky directory (like the system's temporary one, which anyone may write) the kernel lets a user rename
  // over, erase or remove only its own entries, or any in a directory of its own; access(2) does not tell.
  if (!overrides_) overrides_ = files_.ProcessOverridesPermissions();
  if (*overrides_) return {};
  const std::string dir = DirectoryOf(path);
  auto known = sticky_.find(dir);
  if (known == sticky_.end()) {
    FileStatus st;
    if (files_.StatusOf(dir, true, st) != 0 || !(st.mode & S_ISVTX) || st.owner == files_.ActingUser()) st = {};
    known = sticky_.emplace(dir, st).first;
  }
  if (!(known->second.mode & S_ISVTX)) return {};
  FileStatus entry;
  if (files_.StatusOf(path, false, entry) != 0 || entry.owner == files_.ActingUser()) return {};
  return {ApplyRefusal::What::kSticky, EPERM, dir};
}

ApplyRefusal ApplyTest::Refusal(const StagedOp& op, bool targetKnown, bool flagsKnown) {
  const bool removesDir = op.kind == StagedOp::kRemoveDir;
  const std::string path = removesDir                      ? WithoutTrailingSlashes(op.path)
                           : op.kind == StagedOp::kReplace ? op.target
                                                           : op.path;
  if (HasZeroByte(path) || (op.kind == StagedOp::kReplace && HasZeroByte(op.path)))
    return {ApplyRefusal::What::kBadName, EINVAL, path};
  if (removesDir) {
    const std::string last = path.substr(path.rfind('/') + 1);
    if (last == "." || last == "..") return {ApplyRefusal::What::kBadName, EINVAL, path};  // rmdir refuses both
  } else if (!targetKnown && !CanReplaceOrErase(files_, path)) {
    return {ApplyRefusal::What::kDirectory, EISDIR, path};
  }
  if (const char* flag = flagsKnown ? nullptr : LockFlag(files_, path))
    return {ApplyRefusal::What::kLocked, EPERM, path, flag};
  if (ApplyRefusal dir = DirectoryRefusal(DirectoryOf(path))) return dir;
  if (ApplyRefusal sticky = StickyRefusal(path)) return sticky;
  // The staged file leaves a directory of its own when it lies elsewhere than its target.
  if (op.kind == StagedOp::kReplace && DirectoryOf(op.path) != DirectoryOf(path))
    if (ApplyRefusal dir = DirectoryRefusal(DirectoryOf(op.path))) return dir;
  if (op.kind == StagedOp::kReplace)
    if (ApplyRefusal sticky = StickyRefusal(op.path)) return sticky;
  return {};
}

std::string ApplyRefusal::Detail() const {
  switch (what) {
    case What::kLocked:
      return std::string("it is ") + flag;
    case What::kDirectoryLocked:
      return "its directory " + path + " is " + flag;
    case What::kDirectoryNotWritable:
      return "its directory " + path + " cannot be written";
    case What::kSticky:
      return "its directory " + path + " is sticky, and the file belongs to another user";
    default:
      return {};
  }
}

bool ApplyTest::Refuses(const StagedOp& op, bool targetKnown) {
  const ApplyRefusal refusal = Refusal(op, targetKnown);
  if (!refusal) return false;
  const std::string acted = op.kind == StagedOp::kReplace ? op.target : op.path;
  std::string reason = std::strerror(refusal.err);
  if (const std::string detail = refusal.Detail(); !detail.empty()) reason += " (" + detail + ")";
  NoteFileFailure(OperationName(op.kind), acted, refusal.err, reason.c_str());
  return true;
}

void ClearStagedName(FileSystem& files, const std::string& staged) {
  FileStatus st;
  if (!HasZeroByte(staged) && files.StatusOf(staged, false, st) == 0 && st.kind != FileStatus::Kind::kDirectory)
    files.Erase(staged);
}

std::string StagedNameFor(const std::string& target) {
  std::string staged = target + ".kvtmp";
  if (staged.size() <= kMaxFileName) return staged;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(ChecksumOf(target)));
  std::string dir = DirectoryOf(target);
  return dir + "/kvtmp-" + hex;
}

void Transaction::Replace(const std::string& staged, const std::string& target, bool targetVerified) {
  if (HasZeroByte(staged) || HasZeroByte(target)) {
    // The rename would act on other files: the rung cannot complete.
    if (!HasZeroByte(staged)) files_.Erase(staged);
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
    ForgetSecondNameAt(stale);
    DropOp(earlier->second);
    ForgetDurable(stale);
    // A staged file that cannot be erased now is erased by the commit, through the journal: it must not stay.
    if (const int err = files_.Erase(stale); err != 0 && err != ENOENT && leftStaged_.insert(stale).second)
      ops_.push_back({StagedOp::kErase, stale, {}, 0, {}, true});
  }
  if (target != keep)
    if (auto placed = placed_.find(target); placed != placed_.end()) {
      placed_.erase(placed);
      ForgetSecondNameAt(target);
      files_.Erase(target);
      ForgetDurable(target);
    }
}

void Transaction::ClaimStagedName(const std::string& staged) {
  ForgetStaged(staged);
  ClearStagedName(files_, staged);
}

void Transaction::ForgetSecondNameAt(const std::string& name) {
  if (const auto at = secondNameAt_.find(name); at != secondNameAt_.end()) {
    // The views are of the record's own strings: they go first.
    const std::string source(at->second);
    secondNameAt_.erase(at);
    secondNames_.erase(source);
  }
}

void Transaction::ForgetStaged(const std::string& staged) {
  ForgetSecondNameAt(staged);
  if (auto at = stagedAt_.find(staged); at != stagedAt_.end()) {
    DropOp(at->second);
    ForgetDurable(staged);
  }
  // A new file takes the name: the commit must not erase it.
  if (leftStaged_.erase(staged) > 0)
    for (size_t i = ops_.size(); i-- > 0;)
      if (ops_[i].kind == StagedOp::kErase && ops_[i].path == staged) DropOp(i);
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
void Transaction::Erase(const std::string& path, bool tested) {
  if (!HasZeroByte(path)) ops_.push_back({StagedOp::kErase, path, {}, 0, {}, tested, false, tested});
}
void Transaction::RemoveDirectory(const std::string& path) {
  if (!HasZeroByte(path)) ops_.push_back({StagedOp::kRemoveDir, path, {}, 0, {}});
}
void Transaction::MustBeDurable(const std::string& path) {
  durable_.push_back(path);
  ForgetSecondNameAt(path);  // bytes written into it: it holds no old file as it was
}

bool Transaction::InNewDirectory(const std::string& path) const {
  return std::find(created_.begin(), created_.end(), DirectoryOf(path)) != created_.end();
}

NewFileOwner Transaction::OwnerForNewFileAt(const std::string& path) const {
  // Only the rung itself puts entries into a directory it made, and the one kind it names finally is a placed file.
  if (const auto made = createdOwners_.find(DirectoryOf(path));
      made != createdOwners_.end() && placed_.count(path) == 0)
    return made->second;
  return OwnerForNewFile(files_, path);
}

void Transaction::Placed(const std::string& path) {
  Supersede(path, path);
  placed_.insert(path);
}

bool Transaction::CreateDirectory(const std::string& path) {
  return MakeMissingDirectories(files_, path, [this](const std::string& dir) {
    std::string made = dir.substr(0, dir.size() - 1);
    const NewFileOwner owner = OwnerForNewFile(files_, made);
    if (const int err = files_.MakeDirectory(dir, owner.known ? owner.mode & 0777 : 0755); err != 0) {
      NoteFileFailure("create directory", dir, err);
      return false;
    }
    // It belongs to whoever owns the directory it was made in, as the board's files do.
    if (int fd = -1; files_.Open(made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, fd) == 0) {
      GiveOwner(files_, fd, owner);
      if (FileStatus st; files_.Status(fd, st) == 0)
        createdOwners_[made] = {.known = true, .replaces = false, .uid = st.owner, .gid = st.group, .mode = st.mode};
      files_.Close(fd);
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
      if (op.kind == StagedOp::kReplace) files_.Erase(op.path);
  if (!journaled_) {
    for (const auto& p : leftStaged_) files_.Erase(p);
    for (const auto& p : placed_) files_.Erase(p);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) files_.RemoveDirectory(*it);
  }
  ForgetAll();
  ioFailure_ = false;
}

void Transaction::NoteTarget(const std::string& target, int lookup, const FileStatus& found) {
  noted_[target] = {lookup, found};
}

bool Transaction::NotedTarget(const std::string& target, int& lookup, FileStatus& found) const {
  const auto it = noted_.find(target);
  if (it == noted_.end()) return false;
  lookup = it->second.lookup;
  found = it->second.found;
  return true;
}

void Transaction::GaveSecondName(const std::string& source, const std::string& staged, const std::string& target,
                                 const FileStatus& sourceStatus) {
  ForgetSecondNameAt(staged);
  if (const auto earlier = secondNames_.find(source); earlier != secondNames_.end())
    secondNameAt_.erase(earlier->second.Staged());
  const auto [record, added] = secondNames_.insert_or_assign(
      source, SecondName{target, sourceStatus.size, staged == target ? std::string() : staged});
  secondNameAt_[record->second.Staged()] = record->first;
}

const Transaction::SecondName* Transaction::SecondNameOf(const std::string& source) const {
  const auto it = secondNames_.find(source);
  if (it == secondNames_.end()) return nullptr;
  const SecondName& name = it->second;
  // The commit gives it still (a placed name, or the staged file its target's operation names).
  const bool stands = name.stagedElsewhere.empty()
                          ? placed_.count(name.target) > 0
                          : PathFor(name.target) == name.stagedElsewhere && !IsLeftStaged(name.stagedElsewhere);
  return stands ? &name : nullptr;
}

void Transaction::DiscardLeavingStagedFiles() {
  if (!journaled_) {
    ops_.clear();
    leftStaged_.clear();
  }
  Discard();
}

void Transaction::ForgetAll() {
  ops_.clear();
  noted_.clear();
  secondNames_.clear();
  secondNameAt_.clear();
  replaceOf_.clear();
  stagedAt_.clear();
  durable_.clear();
  created_.clear();
  createdOwners_.clear();
  placed_.clear();
  leftStaged_.clear();
  identity_.reset();
  journaled_ = false;
}

uint16_t Transaction::Commit(const std::string& journalPath) {
  uint16_t code = Prepare(journalPath);
  return code != kFileOk ? code : Apply(journalPath);
}

// Once the journal is durable the staged files belong to it: a failure while applying leaves them (and the journal)
// for the next run to finish with, so nothing may discard them.

uint16_t Transaction::Prepare(const std::string& journalPath) {
  decided_ = false;
  // Nothing goes into the journal that a later run could not apply either: it would stop every run after it, with
  // the operations before it applied.
  ApplyTest test(files_);
  for (const auto& op : ops_)
    if (!op.tested && test.Refuses(op, op.verified)) return kFileAccessDenied;
  // 1. The staged files and new entries are durable before anything refers to them.
  // Views of the rung's own records: a rung names a file per theme file it placed or staged.
  std::set<std::string_view> files, secondNames, dirViews;
  std::set<std::string> dirs;
  auto dirOf = [&dirs, &dirViews](const std::string& path) { dirViews.insert(*dirs.insert(DirectoryOf(path)).first); };
  for (const auto& op : ops_) {
    if (op.kind != StagedOp::kReplace) continue;
    (op.secondName ? secondNames : files).insert(op.path);
    dirOf(op.path);
  }
  for (const auto& p : placed_) {
    secondNames.insert(p);
    dirOf(p);
  }
  for (const auto& p : durable_) {
    files.insert(p);
    secondNames.erase(p);  // written after all
    dirOf(p);
  }
  uint16_t code = MakeDurable(files_, files, dirViews, secondNames);
  if (code != kFileOk) return code;
  if (ops_.empty()) {
    durable_.clear();
    created_.clear();
    createdOwners_.clear();
    placed_.clear();
    return kFileOk;
  }
  // 2. The journal names every operation; once it is durable the rung is decided.
  std::string tmp = journalPath + ".tmp";
  code = WriteJournal(files_, tmp, ops_, identity_);
  if (code != kFileOk) {
    files_.Erase(tmp);
    return code;
  }
  if (const int err = files_.Rename(tmp, journalPath); err != 0) {
    code = NoteFileFailureCode("rename", tmp + " to " + journalPath, err);
    files_.Erase(tmp);
    return code;
  }
  // From here on the journal may be found by the next run, which needs the staged files.
  journaled_ = decided_ = true;
  return SyncPath(files_, DirectoryOf(journalPath));
}

uint16_t Transaction::Apply(const std::string& journalPath) {
  if (ops_.empty()) return kFileOk;
  const std::vector<StagedOp> ops = std::move(ops_);
  ForgetAll();
  // 3. Apply, then 4. forget the journal.
  const uint16_t code = ApplyOps(files_, ops);
  return code != kFileOk ? code : RemoveJournal(files_, journalPath);
}

}  // namespace kelvor
