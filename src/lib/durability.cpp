#include "lib/durability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "lib/file_failure.h"
#include "lib/file_layer.h"

namespace kelvor {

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

namespace {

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

}  // namespace

uint16_t MakeDurable(const std::set<std::string>& files, const std::set<std::string>& dirs,
                     const std::set<std::string>& secondNames) {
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

uint16_t WriteDurably(const std::string& path, const std::string& data) {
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

}  // namespace kelvor
