#include "lib/file_owner.h"

#include <sys/stat.h>

#include "lib/paths.h"

namespace kelvor {

NewFileOwner OwnerForNewFile(FileSystem& files, const std::string& name) {
  FileStatus st;
  if (HasZeroByte(name)) return {};
  if (files.StatusOf(name, false, st) == 0) {
    if (st.kind == FileStatus::Kind::kRegular) return OwnerReplacing(files, name, st);
    if (st.kind == FileStatus::Kind::kLink && files.StatusOf(name, true, st) == 0 &&
        st.kind == FileStatus::Kind::kRegular)
      return OwnerReplacing(st, true);
  }
  if (files.StatusOf(DirectoryOf(name), true, st) != 0) return {};
  return {.known = true, .replaces = false, .uid = st.owner, .gid = st.group, .mode = st.mode};
}

NewFileOwner OwnerReplacing(const FileStatus& replaced, bool throughLink) {
  return {.known = true,
          .replaces = true,
          .throughLink = throughLink,
          .uid = replaced.owner,
          .gid = replaced.group,
          .mode = replaced.mode};
}

NewFileOwner OwnerReplacing(FileSystem& files, const std::string& name, const FileStatus& replaced) {
  NewFileOwner owner = OwnerReplacing(replaced);
  if (files.ProcessOverridesPermissions() || replaced.owner == files.ActingUser()) return owner;
  FileStatus dir;
  owner.othersInSticky =
      files.StatusOf(DirectoryOf(name), true, dir) == 0 && (dir.mode & S_ISVTX) != 0 && dir.owner != files.ActingUser();
  return owner;
}

void GiveOwner(FileSystem& files, int fd, const NewFileOwner& owner) {
  FileStatus now;
  if (!owner.known || files.Status(fd, now) != 0) return;
  constexpr uint32_t kKeep = static_cast<uint32_t>(-1);
  const uint32_t uid = owner.uid == now.owner ? kKeep : owner.uid;
  const uint32_t gid = owner.gid == now.group ? kKeep : owner.gid;
  const bool regular = now.kind == FileStatus::Kind::kRegular;
  // A new entry's permissions come from its directory, not from the umask of whoever runs the updater.
  uint32_t mode = owner.replaces ? owner.mode : !regular ? owner.mode & 02777 : owner.mode & 0666;
  if (regular && uid != kKeep) mode &= ~06000u;
  // Before the owner: a run acting as the board's user may change the mode of its own file only, and a file given
  // another owner loses its set-user-ID and set-group-ID bits anyway. A file that already has the mode is left.
  if (now.mode != mode) files.SetMode(fd, mode);
  if (uid == kKeep && gid == kKeep) return;
  const bool keepsReplaced = owner.replaces && !owner.throughLink && !owner.othersInSticky && regular;
  const auto give = [&](uint32_t u, uint32_t g) {
    return keepsReplaced ? files.WithProcessRights([&] { return files.SetOwner(fd, u, g); }) : files.SetOwner(fd, u, g);
  };
  // Not root: the owner stays, the group may still be given where the process is one of its members.
  if (give(uid, gid) != 0 && uid != kKeep && gid != kKeep) give(kKeep, gid);
  // A new group clears them too: a file that keeps its owner gets them back.
  if (uid == kKeep && (mode & 06000) != 0) files.SetMode(fd, mode);
}

}  // namespace kelvor
