/*
 * Builds and removes the directory tree for one fuzz input and reports stray entries above the
 * board. Create and CheckLevelsAbove both walk kLevels, so they agree on the layout. The check
 * belongs between Create and Remove, since Remove clears the root path it starts from.
 */
#include "sandbox.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kvfuzz {
namespace {

// The board path must leave room in the 80-character path fields.
constexpr size_t kMaxBoardLength = 56;
constexpr const char* kLevels[] = {"a", "b", "board"};

std::string TempBase() {
  for (const char* var : {"KVFUZZ_TMP", "TMPDIR"}) {
    const char* v = getenv(var);
    // The tree adds 25 characters to the base, 14 for the root's name and 11 for "/a/b/board/", so
    // a base of up to 24 passes with room to spare.
    if (v && *v && std::strlen(v) + 32 <= kMaxBoardLength) return v;
  }
  return "/tmp";
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    ::chmod(path, 0700);
    return ::rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
  }
  return ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Opens up directories whose permission bits a run changed, so that the removal can enter them.
int OpenUp(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D && (st->st_mode & 0700) != 0700) ::chmod(path, 0700);
  return 0;
}

}  // namespace

bool Sandbox::Create() {
  std::string templ = TempBase() + "/kvfuzz-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::fprintf(stderr, "kvfuzz: cannot create a temporary directory in %s: %s\n", TempBase().c_str(),
                 std::strerror(errno));
    return false;
  }
  // Set before the levels are made, so that Remove can still take away a partly built tree.
  root_ = templ;
  std::string dir = root_;
  for (const char* level : kLevels) {
    dir += '/';
    dir += level;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::fprintf(stderr, "kvfuzz: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
      return false;
    }
  }
  boardDir_ = dir;
  board_ = dir + "/";
  char real[PATH_MAX];
  realRoot_ = ::realpath(root_.c_str(), real) ? real : root_;
  return true;
}

void Sandbox::Remove() {
  if (root_.empty()) return;
  ::nftw(root_.c_str(), OpenUp, 16, FTW_PHYS);
  // Depth first, so that a directory's entries go before its rmdir; symlinks are removed, not
  // followed.
  if (::nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    std::fprintf(stderr, "kvfuzz: could not remove all of %s\n", root_.c_str());
  root_.clear();
}

// Lists the root for anything but "a", then a/ for anything but "b", then b/ for anything but
// "board"; the board itself is not listed.
std::string Sandbox::CheckLevelsAbove() const {
  std::string found;
  std::string dir = root_;
  for (const char* level : kLevels) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return "cannot list " + dir;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == level) continue;
      found += dir + "/" + name + "\n";
    }
    ::closedir(d);
    dir += '/';
    dir += level;
  }
  return found;
}

}  // namespace kvfuzz
