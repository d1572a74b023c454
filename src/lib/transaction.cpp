#include "lib/transaction.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "lib/board_rights.h"
#include "lib/durability.h"
#include "lib/file_failure.h"
#include "lib/file_layer.h"
#include "lib/file_system.h"

namespace kelvor {
namespace {

// An operation that can never be applied: refused before a journal names it, since every later run would then try
// it again and stop, with the operations before it already applied.
bool CanNeverApply(FileSystem& files, const StagedOp& op) {
  switch (op.kind) {
    case StagedOp::kReplace:
      return !CanReplaceOrErase(files, op.target);
    case StagedOp::kErase:
      return !CanReplaceOrErase(files, op.path);
    case StagedOp::kRemoveDir: {
      std::string dir = op.path;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      const std::string last = dir.substr(dir.rfind('/') + 1);
      return last == "." || last == "..";  // rmdir refuses both
    }
    case StagedOp::kWriteAt:
      return !CanReplaceOrErase(files, op.path);  // a directory cannot be written either
  }
  return true;
}

}  // namespace

bool CanReplaceOrErase(FileSystem& files, const std::string& path, FileStatus* found) {
  FileStatus st;
  if (HasZeroByte(path)) return false;
  if (files.StatusOf(path, false, st) != 0) return true;
  if (found) *found = st;
  if (st.kind != FileStatus::Kind::kDirectory) return true;
  NoteFileFailure("replace", path, EISDIR);
  return false;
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
    DropOp(earlier->second);
    files_.Erase(stale);
    ForgetDurable(stale);
  }
  if (target != keep)
    if (auto placed = placed_.find(target); placed != placed_.end()) {
      placed_.erase(placed);
      files_.Erase(target);
      ForgetDurable(target);
    }
}

void Transaction::ClaimStagedName(const std::string& staged) {
  ForgetStaged(staged);
  ClearStagedName(files_, staged);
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
void Transaction::MustBeDurable(const std::string& path) { durable_.push_back(path); }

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
  // A run with more rights than the board's user makes nothing where that user could not (board_rights.h).
  if (MayFollowForBoard(files_, path, "create directory") != 0) return false;
  return MakeMissingDirectories(files_, path, [this](const std::string& dir) {
    std::string made = dir.substr(0, dir.size() - 1);
    if (MayWriteForBoard(files_, made, "create directory") != 0) return false;
    const NewFileOwner owner = OwnerForNewFile(files_, made);
    if (const int err = files_.MakeDirectory(dir, 0777); err != 0) {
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
    for (const auto& p : placed_) files_.Erase(p);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) files_.RemoveDirectory(*it);
  }
  ForgetAll();
  ioFailure_ = false;
}

void Transaction::ForgetAll() {
  ops_.clear();
  replaceOf_.clear();
  stagedAt_.clear();
  durable_.clear();
  created_.clear();
  createdOwners_.clear();
  placed_.clear();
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
  for (const auto& op : ops_)
    if (!op.verified && CanNeverApply(files_, op)) {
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
  uint16_t code = MakeDurable(files_, files, dirs, secondNames);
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
  code = WriteDurably(files_, tmp, EncodeJournal(ops_, identity_));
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
  journaled_ = true;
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
