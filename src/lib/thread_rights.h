// The rights one thread opens, makes and changes files with: its file-system user and group, its groups and its
// capabilities over files. Linux keeps all of them per thread, and a thread starts with those of the thread that
// started it. Only PosixFileSystem (posix_file_system.h) uses these, to make the whole process act as the board's
// user (FileSystem::ActAs). Nothing here prints.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvor {

// A user's file-system identity.
struct UserRights {
  uint32_t uid = 0, gid = 0;
  std::vector<uint32_t> groups;  // the user's groups, gid among them
};

// The identity a thread had before it acted as a user: given back exactly.
struct OwnRights {
  uint32_t uid = 0, gid = 0;  // the effective ones, which the file-system ones follow
  std::vector<uint32_t> groups;
  uint32_t effective[2] = {0, 0};  // the capabilities' effective set
  bool known = false;
};

// The calling thread's identity now.
OwnRights RightsOfThisThread();
// The groups of user uid with primary group gid, as the system's user database lists them (gid alone when it does
// not know the user). Looked up before the thread acts as the user: the database's files are the system's.
std::vector<uint32_t> GroupsOfUser(uint32_t uid, uint32_t gid);
// The calling thread acts as `user`: setgroups, setfsgid and setfsuid on this thread alone, and the capabilities
// that override file permissions dropped from its effective set. 0, or the error number (the thread's rights are
// then as they were).
int TakeUserRights(const UserRights& user, const OwnRights& own);
// The calling thread has `own` again.
void TakeOwnRights(const OwnRights& own);
// True when the process may override file permissions: its effective user is root, or its effective capabilities
// hold one that overrides them.
bool OverridesFilePermissions();

}  // namespace kelvor
