#include "driver/board_user.h"

#include <pwd.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "areas/base_list.h"
#include "lib/config_header.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

// The user's primary group, as the system's user database lists it; `fallback` (the group of what the user owns)
// for a user it does not know.
uint32_t PrimaryGroupOf(uint32_t uid, uint32_t fallback) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, text.data(), text.size(), &found) == 0 && found)
    return static_cast<uint32_t>(found->pw_gid);
  return fallback;
}

BoardUser Act(FileSystem& files, uint32_t uid, uint32_t directoryGroup) {
  BoardUser user{BoardUser::Found::kUser, uid, PrimaryGroupOf(uid, directoryGroup), {}, 0};
  if (const int err = files.ActAs(user.uid, user.gid); err != 0) {
    user.found = BoardUser::Found::kCannotAct;
    user.err = err;
  }
  return user;
}

// The directories of a board of root's whose owners tell who the board belongs to: the data directory, the
// directories of its bases, the themes directory and each theme's.
std::vector<std::string> BoardDirectories(FileSystem& files, const ConfigHeader& header) {
  std::vector<std::string> dirs;
  std::vector<std::string> stems;
  MessageBaseStems(files, header.DataPath(), header.DataVersion(), stems);
  FileBaseStems(files, header.DataPath(), header.DataVersion(), stems);
  // Most bases share a directory with others: each directory is named once, as looking at it again finds nothing new.
  std::unordered_set<std::string> named;
  for (const std::string& stem : stems)
    if (std::string dir = DirectoryOf(stem); named.insert(dir).second) dirs.push_back(std::move(dir));
  dirs.push_back("themes");
  std::vector<ListedEntry> themes;
  if (files.List("themes", themes) == 0)
    for (const ListedEntry& e : themes)
      if (e.kind == ListedEntry::Kind::kDirectory || e.kind == ListedEntry::Kind::kUnknown)
        dirs.push_back("themes/" + e.name);
  return dirs;
}

}  // namespace

BoardUser ActAsBoardUser(FileSystem& files) {
  FileStatus here;
  if (!files.ProcessOverridesPermissions() || files.StatusOf(".", true, here) != 0) return {};
  const uint32_t me = files.ProcessUser();
  // A user with capabilities on a board of root's has no more rights than the board; on its own, neither.
  if (here.owner != me) return here.owner == 0 ? BoardUser{} : Act(files, here.owner, here.group);
  BoardUser process;
  process.directoriesToLook = me == 0;
  return process;
}

BoardUser ActAsOwnerOfItsDirectories(FileSystem& files) {
  // Root's installation directory: the board may still be a user's, whose files root keeps in a directory of its own.
  ConfigHeader header;
  if (ReadConfigHeader(files, false, header).result != HeaderRead::Result::kOk) return {};
  BoardUser user;
  const auto look = [&](const std::string& dir) {
    FileStatus st;
    if (HasZeroByte(dir) || files.StatusOf(dir.empty() ? "." : dir, true, st) != 0 ||
        st.kind != FileStatus::Kind::kDirectory || st.owner == 0)
      return;
    if (user.found == BoardUser::Found::kProcess) {
      // What the board's files name is read as their owner from here on.
      user = Act(files, st.owner, st.group);
      user.owners.push_back(st.owner);
    } else if (std::find(user.owners.begin(), user.owners.end(), st.owner) == user.owners.end()) {
      user.owners.push_back(st.owner);
    }
  };
  look(header.DataPath());
  if (user.found == BoardUser::Found::kCannotAct) return user;
  for (const std::string& dir : BoardDirectories(files, header)) look(dir);
  if (user.owners.size() > 1) {
    files.ActAsProcess();
    user.found = BoardUser::Found::kSeveralUsers;
  }
  return user;
}

std::string UserText(uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, text.data(), text.size(), &found) == 0 && found)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace kelvor
