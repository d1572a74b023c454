// Whose rights a run uses. Root running the updater on a board of an unprivileged user (the sysop with sudo) must
// give that user nothing the user could not take alone, whatever the board's files name (links, base and theme
// paths, journals, the undo manifest): every thread then acts on the file system as the board's user
// (FileSystem::ActAs), and the kernel checks every access as it checks that user's own. The process's own rights
// serve two things only: giving a file the run created, through its descriptor, the owner of the file it replaces
// (lib/file_owner.h), and the search of /proc for processes that hold the board's files open (board_at_work.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/file_system.h"

namespace kelvor {

struct BoardUser {
  enum class Found : uint8_t {
    kProcess,       // the process has no more rights than the board: it acts with its own
    kUser,          // every thread acts as uid:gid now
    kSeveralUsers,  // the installation's directories belong to two or more other users (owners): nothing to act as
    kCannotAct,     // the process could not take the user's identity (err)
  };
  Found found = Found::kProcess;
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> owners;
  int err = 0;
  // The installation directory is root's, and so is the process: whose the board is, its other directories tell
  // (ActAsOwnerOfItsDirectories), once the run holds the installation's lock.
  bool directoriesToLook = false;
};

// Called in the installation directory before anything of it is read. When the process may override file
// permissions (root, or a user with capabilities that do) and the installation directory belongs to another user,
// makes every thread act as that user. FileSystem::ActAsProcess() ends it.
BoardUser ActAsBoardUser(FileSystem& files);
// Where the installation directory is root's (directoriesToLook): the board may still be the one other user's who
// owns its data directory, base directories and theme directories, and every thread then acts as that user. Those
// directories are looked at as the first such owner found already. Called once the installation is locked, so that
// reading its lists never meets another run that holds the lock.
BoardUser ActAsOwnerOfItsDirectories(FileSystem& files);

// "nobody (uid 65534)", or "uid 1234" for a user the system does not list.
std::string UserText(uint32_t uid);

}  // namespace kelvor
