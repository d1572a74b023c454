#include "lib/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/durability.h"
#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// KVJ1: the operations only. KVJ2: the identity (JournalIdentity) before them.
constexpr char kJournalMagic[4] = {'K', 'V', 'J', '1'};
constexpr char kJournalMagicWithIdentity[4] = {'K', 'V', 'J', '2'};

uint16_t ReadWhole(FileSystem& files, const std::string& path, std::string& out, bool& missing) {
  missing = false;
  int fd = -1;
  if (const int err = files.Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, fd); err != 0) {
    missing = err == ENOENT;
    return missing ? kFileOk : NoteFileFailureCode("open", path, err);
  }
  FileStatus st;
  if (files.Status(fd, st) != 0 || st.kind != FileStatus::Kind::kRegular) {
    NoteFileFailure("open", path, EISDIR, st.kind == FileStatus::Kind::kDirectory ? nullptr : "not a regular file");
    files.Close(fd);
    return kFileNotRegular;
  }
  char buf[65536];
  for (;;) {
    size_t got = 0;
    if (const int err = files.Read(fd, buf, sizeof buf, -1, got); err != 0) {
      files.Close(fd);
      return NoteFileFailureCode("read", path, err);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  files.Close(fd);
  return kFileOk;
}

// A file a journal writes into in place must open for writing, as the commit's open will be.
bool MayWriteInto(FileSystem& files, const std::string& path) {
  const int err = HasZeroByte(path) ? EINVAL : files.Accessible(path, W_OK);
  if (err != 0) NoteFileFailure("open", path, err);
  return err == 0;
}

void AppendJournalHead(std::string& out, size_t ops, const std::optional<JournalIdentity>& identity) {
  out.append(identity ? kJournalMagicWithIdentity : kJournalMagic, 4);
  if (identity) {
    AppendBlob(out, identity->from);
    AppendBlob(out, identity->to);
    AppendU64(out, identity->fromSum);
    AppendU64(out, identity->toSum);
  }
  AppendU32(out, static_cast<uint32_t>(ops));
}

void AppendJournalOp(std::string& out, const StagedOp& op) {
  out.push_back(static_cast<char>(op.kind));
  AppendBlob(out, op.path);
  AppendBlob(out, op.target);
  AppendU32(out, op.offset);
  AppendBlob(out, op.bytes);
}

}  // namespace

uint64_t ChecksumOf(const std::string& bytes) { return Crc64OfText(bytes); }

std::string EncodeJournal(const std::vector<StagedOp>& ops, const std::optional<JournalIdentity>& identity) {
  std::string out;
  AppendJournalHead(out, ops.size(), identity);
  for (const auto& op : ops) AppendJournalOp(out, op);
  AppendU64(out, ChecksumOf(out));
  return out;
}

uint16_t WriteJournal(FileSystem& files, const std::string& path, const std::vector<StagedOp>& ops,
                      const std::optional<JournalIdentity>& identity, size_t piece) {
  std::string bytes;
  size_t next = 0;
  bool headed = false, ended = false;
  uint64_t sum = kCrc64Initial;  // of everything before the checksum, piece after piece
  return WriteDurably(files, path, [&]() -> std::string_view {
    bytes.clear();
    if (ended) return {};
    if (!headed) AppendJournalHead(bytes, ops.size(), identity);
    headed = true;
    while (next < ops.size() && bytes.size() < piece) AppendJournalOp(bytes, ops[next++]);
    sum = Crc64Update(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), sum);
    if (next == ops.size()) {
      AppendU64(bytes, sum);
      ended = true;
    }
    return bytes;
  });
}

size_t JournalBytesOf(size_t path, size_t target, size_t bytes) {
  // kind, three blobs (a 4-byte length each) and the offset, as EncodeJournal() writes them.
  return 1 + 4 + path + 4 + target + 4 + 4 + bytes;
}

bool DecodeJournal(const std::string& in, std::vector<StagedOp>& ops, std::optional<JournalIdentity>& identity) {
  if (in.size() < 16) return false;
  const bool withIdentity = in.compare(0, 4, kJournalMagicWithIdentity, 4) == 0;
  if (!withIdentity && in.compare(0, 4, kJournalMagic, 4) != 0) return false;
  std::string body = in.substr(0, in.size() - 8);
  if (ChecksumOf(body) != GetU64(reinterpret_cast<const uint8_t*>(in.data() + in.size() - 8))) return false;
  size_t at = 4;
  if (withIdentity) {
    JournalIdentity id;
    if (!TakeBlob(body, at, id.from) || !TakeBlob(body, at, id.to) || body.size() - at < 16) return false;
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
    if (!TakeBlob(body, at, op.path) || !TakeBlob(body, at, op.target)) return false;
    if (body.size() - at < 4) return false;
    op.offset = GetU32(reinterpret_cast<const uint8_t*>(body.data() + at));
    at += 4;
    if (!TakeBlob(body, at, op.bytes)) return false;
    ops.push_back(std::move(op));
  }
  return at == body.size();
}

bool KnownOperations(const std::vector<StagedOp>& ops, uint8_t* unknown) {
  for (const auto& op : ops)
    if (op.kind < StagedOp::kReplace || op.kind > StagedOp::kWriteAt) {
      if (unknown) *unknown = op.kind;
      return false;
    }
  return true;
}

bool InDirectories(FileSystem& files, const std::string& path, const std::vector<std::string>& dirs) {
  std::string real;
  if (HasZeroByte(path) || files.RealPath(DirectoryOf(path), real) != 0) return false;
  for (const std::string& dir : dirs)
    if (PathWithin(real, dir)) return true;
  return false;
}

uint16_t ApplyOps(FileSystem& fs, const std::vector<StagedOp>& ops) {
  std::set<std::string> dirs, files;
  for (const auto& op : ops) {
    switch (op.kind) {
      case StagedOp::kReplace:
        if (const int err = fs.Rename(op.path, op.target); err != 0) {
          // A staged file that is gone was renamed by an earlier attempt. That run may have been killed before it
          // synced the directory, so the kernel holds the rename but the disk may not: it is synced all the same,
          // before the journal that names it goes.
          FileStatus st;
          if (err != ENOENT || fs.StatusOf(op.path, false, st) != ENOENT)
            return NoteFileFailureCode("rename", op.path + " to " + op.target, err);
        }
        dirs.insert(DirectoryOf(op.target));
        break;
      case StagedOp::kErase:
        if (const int err = fs.Erase(op.path); err != 0 && err != ENOENT)
          return NoteFileFailureCode("erase", op.path, err);
        dirs.insert(DirectoryOf(op.path));
        break;
      case StagedOp::kRemoveDir: {
        if (const int err = fs.RemoveDirectory(op.path); err != 0 && err != ENOENT)
          return NoteFileFailureCode("remove directory", op.path, err);
        // Gone now: the erases that emptied it need no sync of it, only of its parent.
        const std::string dir = WithoutTrailingSlashes(op.path);
        dirs.erase(dir);
        dirs.insert(DirectoryOf(dir));
        break;
      }
      case StagedOp::kWriteAt: {
        int fd = -1;
        if (const int err = fs.Open(op.path, O_WRONLY | O_CLOEXEC | O_NONBLOCK, 0, fd); err != 0)
          return NoteFileFailureCode("open", op.path, err);
        size_t put = 0;
        const int err = fs.Write(fd, op.bytes.data(), op.bytes.size(), op.offset, put);
        fs.Close(fd);
        if (err != 0 || put != op.bytes.size()) return NoteFileFailureCode("write", op.path, err != 0 ? err : EIO);
        files.insert(op.path);
        break;
      }
      default:  // RecoverJournal refuses a journal of unknown kinds before applying any of it
        return NoteFileFailureCode("apply", op.path, EINVAL);
    }
  }
  return MakeDurable(fs, files, dirs);
}

uint16_t RemoveJournal(FileSystem& files, const std::string& journalPath) {
  if (const int err = files.Erase(journalPath); err != 0) return NoteFileFailureCode("erase", journalPath, err);
  return SyncPath(files, DirectoryOf(journalPath));
}

uint16_t ReadFileBytes(FileSystem& files, const std::string& path, std::string& out) {
  bool missing = false;
  out.clear();
  uint16_t code = ReadWhole(files, path, out, missing);
  if (code == kFileOk && missing) {
    NoteFileFailure("open", path, ENOENT);
    return kFileNotFound;
  }
  return code;
}

LeftJournal ExamineJournal(FileSystem& files, const std::string& journalPath, const std::string& configPath) {
  LeftJournal left;
  std::string data;
  bool missing = false;
  if (ReadWhole(files, journalPath, data, missing) != kFileOk) {
    left.state = LeftJournal::State::kUnreadable;
    return left;
  }
  if (missing) return left;
  if (!DecodeJournal(data, left.ops, left.identity)) {
    left.state = LeftJournal::State::kTorn;
    return left;
  }
  if (!KnownOperations(left.ops, &left.unknownKind)) {
    left.state = LeftJournal::State::kUnknownOperation;
    return left;
  }
  left.state = LeftJournal::State::kPending;
  if (left.identity) {
    std::string config;
    if (ReadFileBytes(files, configPath, config) != kFileOk) {
      left.state = LeftJournal::State::kUnreadable;
    } else if (const uint64_t sum = ChecksumOf(config); sum != left.identity->fromSum && sum != left.identity->toSum) {
      left.state = LeftJournal::State::kStale;
    }
  }
  return left;
}

Recovery RecoverJournal(FileSystem& files, const std::string& journalPath, const std::string& configPath,
                        JournalIdentity* found, const std::function<bool(const std::string& path)>& ours) {
  files.Erase(journalPath + ".tmp");
  const LeftJournal left = ExamineJournal(files, journalPath, configPath);
  if (left.identity && found && left.state != LeftJournal::State::kTorn) *found = *left.identity;
  switch (left.state) {
    case LeftJournal::State::kNone:
      return Recovery::kNothing;
    case LeftJournal::State::kUnreadable:
      return Recovery::kFailed;
    case LeftJournal::State::kTorn:
      // It was never complete, so none of its operations ran.
      return RemoveJournal(files, journalPath) == kFileOk ? Recovery::kNothing : Recovery::kFailed;
    case LeftJournal::State::kUnknownOperation: {
      const std::string why = "it holds an operation of kind " + std::to_string(left.unknownKind) +
                              ", which this version of the updater does not know";
      NoteFileFailure("apply", journalPath, EINVAL, why.c_str());
      return Recovery::kUnknownOperation;
    }
    case LeftJournal::State::kStale:
      // Not the kelvor.dat it was written for, neither before nor after its step: applying it would put files of
      // another revision into this installation. Its staged files are removed where they are this installation's;
      // those of another one (the journal came with a copy of it) are that installation's to complete.
      for (const auto& op : left.ops)
        if (op.kind == StagedOp::kReplace && (!ours || ours(op.path))) ClearStagedName(files, op.path);
      return RemoveJournal(files, journalPath) == kFileOk ? Recovery::kStale : Recovery::kFailed;
    case LeftJournal::State::kPending:
      break;
  }
  // The run that wrote the journal may have been killed before it synced the journal or its directory: the kernel
  // holds both, the disk may not. Were the operations applied first, a power cut could keep their renames and lose
  // the journal, and the run after it would convert the converted files again.
  // Nor is anything of it applied where an operation could not be, as the run that wrote it tested before it did:
  // it would stop part-way, with the operations before it applied. The journal is a file of the board's, and the
  // test is made with the rights the run acts with, so a root run on a user's board refuses here what that user
  // could not do.
  ApplyTest test(files);
  for (const auto& op : left.ops) {
    if (op.kind != StagedOp::kWriteAt ? test.Refuses(op) : !MayWriteInto(files, op.path))
      return Recovery::kFailed;  // nothing of it applied
  }
  if (MakeDurable(files, {journalPath}, {DirectoryOf(journalPath)}) != kFileOk) return Recovery::kFailed;
  if (ApplyOps(files, left.ops) != kFileOk) return Recovery::kPartlyApplied;
  return RemoveJournal(files, journalPath) == kFileOk ? Recovery::kCompleted : Recovery::kPartlyApplied;
}

}  // namespace kelvor
