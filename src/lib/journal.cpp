#include "lib/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "lib/bytes.h"
#include "lib/crc64.h"
#include "lib/durability.h"
#include "lib/file_failure.h"
#include "lib/file_layer.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// KVJ1: the operations only. KVJ2: the identity (JournalIdentity) before them.
constexpr char kJournalMagic[4] = {'K', 'V', 'J', '1'};
constexpr char kJournalMagicWithIdentity[4] = {'K', 'V', 'J', '2'};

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

}  // namespace

uint64_t ChecksumOf(const std::string& bytes) { return Crc64OfText(bytes); }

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
  PutU64Bytes(out, ChecksumOf(out));
  return out;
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

uint16_t RemoveJournal(const std::string& journalPath) {
  if (::unlink(journalPath.c_str()) != 0) return NoteFileFailureCode("erase", journalPath, errno);
  return SyncPath(DirectoryOf(journalPath));
}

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
  if (!DecodeJournal(data, ops, identity)) {
    // Torn: it was never complete, so none of its operations ran.
    return RemoveJournal(journalPath) == kFileOk ? Recovery::kNothing : Recovery::kFailed;
  }
  if (identity) {
    if (found) *found = *identity;
    std::string config;
    if (ReadFileBytes(configPath, config) != kFileOk) return Recovery::kFailed;
    const uint64_t sum = ChecksumOf(config);
    if (sum != identity->fromSum && sum != identity->toSum) {
      // Not the kelvor.dat it was written for, neither before nor after its step: applying it would put files of
      // another revision into this installation.
      for (const auto& op : ops)
        if (op.kind == StagedOp::kReplace) ClearStagedName(op.path);
      return RemoveJournal(journalPath) == kFileOk ? Recovery::kStale : Recovery::kFailed;
    }
  }
  if (ApplyOps(ops) != kFileOk) return Recovery::kFailed;
  return RemoveJournal(journalPath) == kFileOk ? Recovery::kCompleted : Recovery::kFailed;
}

}  // namespace kelvor
