#include "lib/thread_rights.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvor {
namespace {

// The capabilities that override file permissions or ownership, by word and bit: what the kernel itself drops from
// a thread whose file-system user stops being root, and the few it keeps for a user that is not root.
constexpr uint32_t Bit(int cap) { return 1u << (cap % 32); }
constexpr uint32_t kFileCapabilities[2] = {Bit(CAP_CHOWN) | Bit(CAP_DAC_OVERRIDE) | Bit(CAP_DAC_READ_SEARCH) |
                                               Bit(CAP_FOWNER) | Bit(CAP_FSETID) | Bit(CAP_LINUX_IMMUTABLE) |
                                               Bit(CAP_MKNOD),
                                           Bit(CAP_MAC_OVERRIDE)};
// What makes a process one with more rights than the files' permissions give.
constexpr uint32_t kOverriding = Bit(CAP_DAC_OVERRIDE) | Bit(CAP_DAC_READ_SEARCH) | Bit(CAP_FOWNER);

bool GetCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

int SetCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

// setgroups as the system call, which (unlike the C library's) acts on the calling thread alone.
int SetThreadGroups(const std::vector<uint32_t>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  return ::syscall(SYS_setgroups, list.size(), list.data()) == 0 ? 0 : errno;
}

}  // namespace

OwnRights RightsOfThisThread() {
  OwnRights own;
  own.uid = ::geteuid();
  own.gid = ::getegid();
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(std::max(count, 0)));
  if (count < 0 || ::getgroups(count, groups.data()) != count) return own;
  own.groups.assign(groups.begin(), groups.end());
  __user_cap_data_struct caps[2]{};
  if (!GetCapabilities(caps)) return own;
  own.effective[0] = caps[0].effective;
  own.effective[1] = caps[1].effective;
  own.known = true;
  return own;
}

std::vector<uint32_t> GroupsOfUser(uint32_t uid, uint32_t gid) {
  std::vector<gid_t> groups(1, static_cast<gid_t>(gid));
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> text(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, text.data(), text.size(), &found) == 0 && found) {
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, static_cast<gid_t>(gid), groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      ::getgrouplist(found->pw_name, static_cast<gid_t>(gid), groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    if (groups.empty()) groups.push_back(static_cast<gid_t>(gid));
  }
  return {groups.begin(), groups.end()};
}

int TakeUserRights(const UserRights& user, const OwnRights& own) {
  if (!own.known) return EPERM;
  int err = SetThreadGroups(user.groups);
  if (err == 0) {
    ::setfsgid(static_cast<gid_t>(user.gid));
    ::setfsuid(static_cast<uid_t>(user.uid));
    // Both calls answer with the previous value, whether they succeeded or not: an invalid id asks for the present
    // one.
    if (static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid ||
        static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid)
      err = EPERM;
  }
  // The kernel drops the capabilities over files of a thread whose file-system user stops being root, but not of one
  // that is no root to begin with.
  __user_cap_data_struct caps[2]{};
  if (err == 0 && !GetCapabilities(caps)) err = errno ? errno : EPERM;
  if (err == 0) {
    caps[0].effective &= ~kFileCapabilities[0];
    caps[1].effective &= ~kFileCapabilities[1];
    err = SetCapabilities(caps);
  }
  if (err != 0) TakeOwnRights(own);
  return err;
}

void TakeOwnRights(const OwnRights& own) {
  // Root's capabilities over files come back with its file-system user; another user's are set again below.
  ::setfsuid(static_cast<uid_t>(own.uid));
  ::setfsgid(static_cast<gid_t>(own.gid));
  SetThreadGroups(own.groups);
  __user_cap_data_struct caps[2]{};
  if (!own.known || !GetCapabilities(caps)) return;
  caps[0].effective = own.effective[0];
  caps[1].effective = own.effective[1];
  SetCapabilities(caps);
}

bool OverridesFilePermissions() {
  if (::geteuid() == 0) return true;
  __user_cap_data_struct caps[2]{};
  return GetCapabilities(caps) && (caps[0].effective & kOverriding) != 0;
}

}  // namespace kelvor
