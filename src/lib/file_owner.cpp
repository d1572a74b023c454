#include "lib/file_owner.h"

#include "lib/paths.h"

namespace kelvor {

NewFileOwner OwnerForNewFile(FileSystem& files, const std::string& name) {
  FileStatus st;
  if (HasZeroByte(name)) return {};
  if (files.StatusOf(name, true, st) == 0 && st.kind == FileStatus::Kind::kRegular) return OwnerReplacing(st);
  if (files.StatusOf(DirectoryOf(name), true, st) != 0) return {};
  return {.known = true, .replaces = false, .uid = st.owner, .gid = st.group, .mode = st.mode};
}

NewFileOwner OwnerReplacing(const FileStatus& replaced) {
  return {.known = true, .replaces = true, .uid = replaced.owner, .gid = replaced.group, .mode = replaced.mode};
}

void GiveOwner(FileSystem& files, int fd, const NewFileOwner& owner) {
  FileStatus now;
  if (!owner.known || files.Status(fd, now) != 0) return;
  constexpr uint32_t kKeep = static_cast<uint32_t>(-1);
  const uint32_t uid = owner.uid == now.owner ? kKeep : owner.uid;
  const uint32_t gid = owner.gid == now.group ? kKeep : owner.gid;
  // Not root: the owner stays, the group may still be given where the process is one of its members.
  const bool newOwner = uid != kKeep || gid != kKeep;
  if (newOwner && files.SetOwner(fd, uid, gid) != 0 && uid != kKeep && gid != kKeep) files.SetOwner(fd, kKeep, gid);
  // A new entry's permissions come from its directory, not from the umask of whoever runs the updater.
  const uint32_t mode = owner.replaces                             ? owner.mode
                        : now.kind == FileStatus::Kind::kDirectory ? owner.mode & 02777
                                                                   : owner.mode & 0666;
  // After the owner: giving a file an owner clears its set-user-ID and set-group-ID bits. A file that kept its owner
  // and already has the mode needs no change.
  if (newOwner || now.mode != mode) files.SetMode(fd, mode);
}

}  // namespace kelvor
