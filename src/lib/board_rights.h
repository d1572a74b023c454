// What a run with more rights than the board's user may do on the strength of the board's own files. Root
// converting a board of an unprivileged user (the sysop with sudo) must not read for that user what the user could
// not read, nor write where the user could not write, because a theme record, a base record or a symbolic link of
// the user's names it: no copy in the board holds bytes its user could not open, and no file is made in a directory
// the user may not write. A run as the board's own user (or on a board of root's) has no more rights than the board
// and is not bounded. Nothing here prints; the refusals are noted (file_failure.h) with their reasons.
#pragma once

#include <cstdint>
#include <string>

#include "lib/file_system.h"

namespace kelvor {

struct BoardUser {
  bool bounded = false;  // the run acts as root on a board of another user
  uint32_t uid = 0, gid = 0;
};

// Called once the installation is the current directory: the board's user is the owner and group of that directory.
void BindToBoardUser(FileSystem& files);
const BoardUser& TheBoardUser();

// The refusals below answer with this error number (not one the file layer retries).
inline constexpr int kRefusedForBoard = EPERM;

// 0 when every symbolic link on the way to `path` may be followed (the last component too when followLast): a link
// that belongs to the user the process acts as, or to the owner of what it leads to, as the system does in sticky
// directories. Else kRefusedForBoard. Always 0 when the run is not bounded.
int CheckLinksOnTheWay(FileSystem& files, const std::string& path, bool followLast);
// CheckLinksOnTheWay(path, true), a refusal noted with `operation`.
int MayFollowForBoard(FileSystem& files, const std::string& path, const char* operation);
// What an open(2) of `path` with `flags` must pass first: for a new file MayWriteForBoard, and the links on the way
// (the last one too, where the open follows it). 0, or the error number, noted.
int MayOpenForBoard(FileSystem& files, const std::string& path, int flags);
// 0 when a bounded run may create or replace the entry at `path`: the links on the way to its directory may be
// followed and the board's user may write and search that directory. Else the error number, noted with `operation`.
int MayWriteForBoard(FileSystem& files, const std::string& path, const char* operation);
// 0 when the board's user may open `path` for `access` (access(2) modes) and the links on the way to it may be
// followed; for a directory, R_OK | X_OK lists it. Else the error number, noted with `operation`.
int MayReadForBoard(FileSystem& files, const std::string& path, int access, const char* operation);
// Replaces the descriptor fd, open on `path`, by one of the same file opened for reading with the board's user's
// rights, so that what is read from it is what that user could read (a name swapped in between is refused). 0, or
// the error number, noted as a failure to open.
int ReopenForBoardUser(FileSystem& files, const std::string& path, int& fd);

}  // namespace kelvor
