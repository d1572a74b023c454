#include "lib/durability.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/file_owner.h"
#include "lib/file_system.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

// Opens path for reading, runs `act` on the descriptor and closes it again: a file error code, the failure of the
// act (or, after it succeeded, of closing) noted as `operation`. With kEntry a symbolic link at path is not followed
// and nothing is done for it: a link the run made (the undo's copy of an old link) holds nothing but its directory
// entry, which the sync of its directory makes durable, and what it leads to is no file of the run's.
enum class Follow : uint8_t { kPath, kEntry };
template <typename Act>
uint16_t WithOpenFile(FileSystem& files, const std::string& path, const char* operation, Follow follow, Act act) {
  int fd = -1;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow == Follow::kEntry ? O_NOFOLLOW : 0);
  if (const int err = files.Open(path, flags, 0, fd); err != 0)
    return err == ELOOP && follow == Follow::kEntry ? kFileOk : NoteFileFailureCode("open", path, err);
  int err = act(fd);
  if (const int closeErr = files.Close(fd); closeErr != 0 && err == 0) err = closeErr;
  return err == 0 ? kFileOk : NoteFileFailureCode(operation, path, err);
}

}  // namespace

uint16_t SyncPath(FileSystem& files, const std::string& path) {
  return WithOpenFile(files, path, "sync", Follow::kPath, [&files](int fd) { return files.Sync(fd); });
}

namespace {

// Files the run wrote or named (kEntry), or the directories that hold them (kPath).
uint16_t SyncAll(FileSystem& files, const std::vector<std::string_view>& paths, Follow follow) {
  for (const auto& p : paths)
    if (const uint16_t code =
            WithOpenFile(files, std::string(p), "sync", follow, [&files](int fd) { return files.Sync(fd); });
        code != kFileOk)
      return code;
  return kFileOk;
}

// From this many paths on one file system, one syncfs makes them durable instead of one fsync each: it writes back
// every dirty page, inode and directory block of the file system and flushes the device cache once, where every
// fsync pays a synchronous inode write and a cache flush of its own.
constexpr size_t kSyncWholeFileSystemFrom = 8;

// The writeback errors of a file that syncfs has already written back: a descriptor opened now still reports an
// error nobody has seen, and waiting on a clean file costs no I/O.
uint16_t CheckWrittenBack(FileSystem& files, const std::string& path) {
  return WithOpenFile(files, path, "sync", Follow::kEntry, [&files](int fd) { return files.WaitWriteback(fd); });
}

// Syncs the file system that holds dir; false when syncfs is not available there (nothing was done then).
bool SyncFileSystemOf(FileSystem& files, const std::string& dir, uint16_t& code) {
  int fd = -1;
  if (const int err = files.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, fd); err != 0) {
    code = NoteFileFailureCode("open", dir, err);
    return true;
  }
  const int err = files.SyncFileSystem(fd);
  files.Close(fd);
  if (err == ENOSYS || err == EOPNOTSUPP) return false;
  code = err == 0 ? kFileOk : NoteFileFailureCode("sync the file system of", dir, err);
  return true;
}

template <typename Path>
uint16_t MakeDurableOf(FileSystem& fs, const std::set<Path>& files, const std::set<Path>& dirs,
                       const std::set<Path>& secondNames) {
  // Views of the given paths, which outlive the groups (a commit names every file a rung placed or staged), each
  // list in the order of its set.
  struct Group {
    std::vector<std::string_view> files, dirs, secondNames;
  };
  std::map<uint64_t, Group> groups;
  std::map<std::string, uint64_t> deviceOf;  // one stat per directory
  auto groupOf = [&](const std::string& dir, uint16_t& code) -> Group* {
    auto known = deviceOf.find(dir);
    if (known == deviceOf.end()) {
      FileStatus st;
      if (const int err = fs.StatusOf(dir, true, st); err != 0) {
        code = NoteFileFailureCode("stat", dir, err);
        return nullptr;
      }
      known = deviceOf.emplace(dir, st.device).first;
    }
    return &groups[known->second];
  };
  uint16_t code = kFileOk;
  for (const auto& d : dirs) {
    Group* g = groupOf(std::string(d), code);
    if (!g) return code;
    g->dirs.push_back(d);
  }
  for (const auto& f : files) {
    Group* g = groupOf(DirectoryOf(std::string(f)), code);
    if (!g) return code;
    g->files.push_back(f);
  }
  for (const auto& f : secondNames) {
    Group* g = groupOf(DirectoryOf(std::string(f)), code);
    if (!g) return code;
    g->secondNames.push_back(f);
  }
  for (const auto& [dev, g] : groups) {
    if (g.files.size() + g.secondNames.size() + g.dirs.size() >= kSyncWholeFileSystemFrom &&
        SyncFileSystemOf(fs,
                         !g.dirs.empty()    ? std::string(g.dirs.front())
                         : !g.files.empty() ? DirectoryOf(std::string(g.files.front()))
                                            : DirectoryOf(std::string(g.secondNames.front())),
                         code)) {
      if (code != kFileOk) return code;
      for (const auto& f : g.files)
        if ((code = CheckWrittenBack(fs, std::string(f))) != kFileOk) return code;
      continue;
    }
    if ((code = SyncAll(fs, g.files, Follow::kEntry)) != kFileOk ||
        (code = SyncAll(fs, g.secondNames, Follow::kEntry)) != kFileOk ||
        (code = SyncAll(fs, g.dirs, Follow::kPath)) != kFileOk)
      return code;
  }
  return kFileOk;
}

}  // namespace

uint16_t WriteDurably(FileSystem& files, const std::string& path, const std::string& data) {
  bool given = false;
  return WriteDurably(files, path, [&data, &given]() -> std::string_view {
    if (given) return {};
    given = true;
    return data;
  });
}

uint16_t WriteDurably(FileSystem& files, const std::string& path, const std::function<std::string_view()>& next) {
  int fd = -1;
  // Like every new file of the board: whoever may use the board may read it after an interrupted run.
  const NewFileOwner owner = OwnerForNewFile(files, path);
  if (const int err = files.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, fd); err != 0)
    return NoteFileFailureCode("create", path, err);
  GiveOwner(files, fd, owner);
  for (std::string_view data = next(); !data.empty(); data = next()) {
    size_t done = 0;
    while (done < data.size()) {
      size_t put = 0;
      const int err = files.Write(fd, data.data() + done, data.size() - done, -1, put);
      if (err != 0 || put == 0) {
        files.Close(fd);
        return NoteFileFailureCode("write", path, err != 0 ? err : EIO);
      }
      done += put;
    }
  }
  if (const int err = files.Sync(fd); err != 0) {
    files.Close(fd);
    return NoteFileFailureCode("sync", path, err);
  }
  if (const int err = files.Close(fd); err != 0) return NoteFileFailureCode("close", path, err);
  return kFileOk;
}

uint16_t MakeDurable(FileSystem& fs, const std::set<std::string>& files, const std::set<std::string>& dirs,
                     const std::set<std::string>& secondNames) {
  return MakeDurableOf(fs, files, dirs, secondNames);
}

uint16_t MakeDurable(FileSystem& fs, const std::set<std::string_view>& files, const std::set<std::string_view>& dirs,
                     const std::set<std::string_view>& secondNames) {
  return MakeDurableOf(fs, files, dirs, secondNames);
}

}  // namespace kelvor
