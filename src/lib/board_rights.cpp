/*
 * Bounds a root run on another user's board to what that user could do. BindToBoardUser fills the
 * file-wide gBoardUser and has to run first: until it finds such a board, bounded is false and
 * every check answers 0. The checks come in two layers: CheckLinksOnTheWay walks a path name by
 * name and judges the links, then the file system is asked again with the board user's identity
 * put on for that one call. A refusal is noted with its reason by the functions built on these
 * two, not by the walk itself.
 */
#include "lib/board_rights.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "lib/file_failure.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

BoardUser gBoardUser;

// Links followed on one way at most, as the system allows.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

constexpr const char* kForeignLink =
    "a symbolic link on the way belongs neither to the user of this run nor to the owner of what it leads to";

// EACCES for uid 1000, for example, gives "Permission denied for the board's user (uid 1000)".
std::string RefusedForBoardUser(int err) {
  return std::string(std::strerror(err)) + " for the board's user (uid " + std::to_string(gBoardUser.uid) + ")";
}

// access(2) as the board's user.
int AccessibleForBoard(FileSystem& files, const std::string& path, int access) {
  // When the identity cannot be taken on, that error counts as the refusal. Once it is taken on,
  // ActAsProcess must follow before returning, or the rest of the run would go on with the board
  // user's rights.
  if (const int err = files.ActAs(gBoardUser.uid, gBoardUser.gid); err != 0) return err;
  const int err = files.Accessible(path, access);
  files.ActAsProcess();
  return err;
}

// The links on the way, then access(2) as the board's user; a refusal is noted with its reason.
int CheckForBoard(FileSystem& files, const std::string& path, const std::string& shown, int access,
                  const char* operation) {
  if (CheckLinksOnTheWay(files, path, true) != 0) {
    NoteFileFailure(operation, shown, kRefusedForBoard, kForeignLink);
    return kRefusedForBoard;
  }
  if (const int err = AccessibleForBoard(files, path, access); err != 0) {
    NoteFileFailure(operation, shown, err, RefusedForBoardUser(err).c_str());
    return err;
  }
  return 0;
}

}  // namespace

void BindToBoardUser(FileSystem& files) {
  gBoardUser = {};
  FileStatus here;
  if (files.ProcessUser() != 0 || files.StatusOf(".", true, here) != 0 || here.owner == 0) return;
  gBoardUser = {.bounded = true, .uid = here.owner, .gid = here.group};
}

const BoardUser& TheBoardUser() { return gBoardUser; }

int CheckLinksOnTheWay(FileSystem& files, const std::string& path, bool followLast) {
  if (!gBoardUser.bounded || path.empty() || HasZeroByte(path)) return 0;
  // The way is walked as the system walks it, one name at a time from a directory reached without links.
  std::string at = "/";
  if (path[0] != '/' && files.CurrentDirectory(at) != 0) return kRefusedForBoard;
  std::deque<std::string> todo = Components(path);
  const uint32_t me = files.ProcessUser();
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Dropping the last name is right for ".." only because `at` never contains a link.
      at = DirectoryOf(at);
      continue;
    }
    const std::string next = (at == "/" ? "" : at) + "/" + name;
    FileStatus st;
    if (files.StatusOf(next, false, st) != 0) return 0;  // nothing more to follow: the operation finds that out
    if (st.kind != FileStatus::Kind::kLink || (todo.empty() && !followLast)) {
      at = next;
      continue;
    }
    if (++links > kMaxLinks) return kRefusedForBoard;
    FileStatus target;
    // The process's own links pass without a look at their target. For other owners the target is
    // looked up through the whole chain, and a dangling link is refused because there is no owner
    // to compare.
    if (st.owner != me && (files.StatusOf(next, true, target) != 0 || target.owner != st.owner))
      return kRefusedForBoard;
    std::string held;
    if (files.ReadLink(next, held) != 0 || held.empty()) return kRefusedForBoard;
    const std::deque<std::string> more = Components(held);
    // The link's names go in front of those still to walk: with "a" linking to "x/y", the path
    // "a/b" leaves x, y, b. A relative target continues from the directory holding the link, since
    // `at` has not moved.
    todo.insert(todo.begin(), more.begin(), more.end());
    if (held[0] == '/') at = "/";
  }
  return 0;
}

int MayFollowForBoard(FileSystem& files, const std::string& path, const char* operation) {
  if (CheckLinksOnTheWay(files, path, true) == 0) return 0;
  NoteFileFailure(operation, path, kRefusedForBoard, kForeignLink);
  return kRefusedForBoard;
}

int MayOpenForBoard(FileSystem& files, const std::string& path, int flags) {
  if (!gBoardUser.bounded) return 0;
  const bool creates = (flags & O_CREAT) != 0;
  // This looks only at the directory, so a creation without O_EXCL must still pass the link check
  // on the last name below.
  if (creates)
    if (const int err = MayWriteForBoard(files, path, "create"); err != 0) return err;
  // O_CREAT | O_EXCL follows no link at the name itself.
  if (creates && (flags & O_EXCL)) return 0;
  return MayFollowForBoard(files, path, creates ? "create" : "open");
}

int MayWriteForBoard(FileSystem& files, const std::string& path, const char* operation) {
  if (!gBoardUser.bounded) return 0;
  // Making or replacing an entry changes the directory, not the file, so the directory is tested
  // while the note shows the full path.
  return CheckForBoard(files, DirectoryOf(path), path, W_OK | X_OK, operation);
}

int MayReadForBoard(FileSystem& files, const std::string& path, int access, const char* operation) {
  if (!gBoardUser.bounded) return 0;
  return CheckForBoard(files, path, path, access, operation);
}

int ReopenForBoardUser(FileSystem& files, const std::string& path, int& fd) {
  if (!gBoardUser.bounded) return 0;
  if (const int err = MayFollowForBoard(files, path, "open"); err != 0) return err;
  int theirs = -1;
  int err = files.ActAs(gBoardUser.uid, gBoardUser.gid);
  if (err == 0) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name has become a FIFO.
    err = files.Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, theirs);
    files.ActAsProcess();
  }
  if (err != 0) {
    NoteFileFailure("open", path, err, RefusedForBoardUser(err).c_str());
    return err;
  }
  FileStatus mine, opened;
  // Device and inode together identify the file. On a mismatch only the new descriptor is closed;
  // as with every failure here, `fd` stays open and unchanged for the caller.
  if (files.Status(fd, mine) != 0 || files.Status(theirs, opened) != 0 || mine.device != opened.device ||
      mine.inode != opened.inode) {
    files.Close(theirs);
    NoteFileFailure("open", path, kRefusedForBoard, "the name was given to another file while it was opened");
    return kRefusedForBoard;
  }
  files.Close(fd);
  fd = theirs;
  return 0;
}

}  // namespace kelvor
