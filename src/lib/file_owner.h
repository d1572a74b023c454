// The owner, group and permissions the run gives a file or directory it creates.
#pragma once

#include <cstdint>
#include <string>

#include "lib/file_system.h"

namespace kelvor {

// Who a file (or directory) the run creates under, or to take, the name `name` belongs to: the file it replaces,
// when `name` is a regular file (or a link to one), keeps its owner, group and permissions; anything new takes the
// owner and group of the directory it is created in, and its permissions from that directory too, whatever the
// umask of the process: a new directory the directory's mode (its set-group-ID bit included), a new file the read
// and write bits the directory grants (rwxrwsr-x gives rw-rw-r--). Taken before the new file is created.
struct NewFileOwner {
  bool known = false;  // false: neither the file nor its directory could be looked at; nothing is changed
  bool replaces = false;
  bool throughLink = false;  // replaces: the name holds a link to the file, not the file
  // replaces: another user's file in a sticky directory that the run, acting as the board's user, may not replace
  // (the kernel refuses it the rename): a file staged for it keeps the run's owner, so that the run can still erase
  // it when the commit is refused.
  bool othersInSticky = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the replaced file's permissions, or else those of the directory the entry is made in
};
NewFileOwner OwnerForNewFile(FileSystem& files, const std::string& name);
// The same for a name already known to hold the regular file `replaced` (a status that did not follow a link, or
// one that did: throughLink).
NewFileOwner OwnerReplacing(const FileStatus& replaced, bool throughLink = false);
// The same for the regular file `replaced` found at `name`, with the test for a sticky directory.
NewFileOwner OwnerReplacing(FileSystem& files, const std::string& name, const FileStatus& replaced);
// Gives the new file or directory open at fd that owner and the permissions it takes (see NewFileOwner). An owner or
// group the process may not give (it is not root, or not a member of the group) stays as the system gave it; that is
// no failure, and nothing is reported. A run that acts as the board's user (FileSystem::ActAs) gives a new file the
// owner and group of the regular file it replaces with the process's own rights, the one thing it does with them:
// the kernel decides every other owner it gives. A regular file given another owner than the run's never keeps a
// set-user-ID or set-group-ID bit.
void GiveOwner(FileSystem& files, int fd, const NewFileOwner& owner);

}  // namespace kelvor
