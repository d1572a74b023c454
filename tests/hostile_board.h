// Files of root's that a board's user must not reach through the updater run as root, and what tells that the run
// left them alone. A run as root on a user's board acts with that user's rights: the kernel, not the program, is
// what refuses the user's links, records, journals and undo manifests that lead to these files.
//
// The victims live in a fresh /tmp/kvvictims-XXXXXX of root's (mode 0755):
//   closed/      0700, root's secret and files named like the undo's second names (000001, 000002)
//   public/      0755, root-only files (0600) holding the secret: a directory the user may list, files it may not read
//   sticky/      1777 (like /tmp): root's files (0644) and directories, one of them named like an undo place
//   other/       a small tmpfs of its own (where it can be mounted): root's 0700 closed/ and .kelvor-undo/ beside
//                base/, a directory of the board user's for a base directory on a second file system
//
// Whether a victim the user may not read was opened is told by inotify: the run reads with O_NOATIME where it may,
// so a read with root's rights would not even change an access time, and the victims' file systems are mounted
// relatime. Every event on such a victim (an open, a listing) is one the user could not have caused.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "damaged_board.h"

namespace kelvor::test {

// The secret: any 10 bytes of it, wherever they turn up, are found (Leaks).
inline const std::string kSecretUnit = "Q7ROOTSECRETZ3";

inline std::string SecretBytes() {
  std::string s;
  for (int i = 0; i < 64; ++i) s += kSecretUnit;
  return s;
}

// True when `text` holds 10 bytes of the secret in a row.
inline bool Leaks(const std::string& text) {
  const std::string twice = kSecretUnit + kSecretUnit;
  for (size_t i = 0; i < kSecretUnit.size(); ++i)
    if (text.find(twice.substr(i, 10)) != std::string::npos) return true;
  return false;
}

// A file's bytes, read without changing its access time (the test process is root, the owner may).
inline std::string BytesOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "<unreadable: " + std::string(std::strerror(errno)) + ">";
  std::string out;
  char buf[65536];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return out;
}

// The names in a directory, listed without changing its access time.
inline std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// What is asserted of one victim.
struct VictimState {
  struct stat st {};
  std::string content;  // a file's bytes, a link's target, a directory's names
};

class Victims {
 public:
  // uid:gid: the board's user, for the one directory of its own on the second file system.
  Victims(uid_t uid, gid_t gid) {
    char templ[] = "/tmp/kvvictims-XXXXXX";
    if (!::mkdtemp(templ)) return;
    root_ = templ;
    ::chmod(root_.c_str(), 0755);
    Dir("closed", 0700);
    File("closed/secret", SecretBytes(), 0600);
    File("closed/000001", SecretBytes(), 0600);
    File("closed/000002", SecretBytes(), 0600);
    Dir("public", 0755);
    File("public/secret", SecretBytes(), 0600);
    File("public/secret.scn", SecretBytes(), 0600);
    File("public/secret.jlr", SecretBytes(), 0600);
    File("public/000001", SecretBytes(), 0600);
    Dir("sticky", 01777);
    File("sticky/rootfile", "a file of root's in the sticky directory\n", 0644);
    File("sticky/rootfile.scn", std::string(1536, '\1'), 0644);
    File("sticky/rootfile.jlr", std::string(64, '\0'), 0644);
    File("sticky/000001", "root's, named like a second name\n", 0644);
    Dir("sticky/rootdir", 0755);
    File("sticky/rootdir/inner", "root's, in root's directory in the sticky one\n", 0644);
    Dir("sticky/emptydir", 0755);
    Dir("sticky/.kelvor-undo", 0755);
    File("sticky/.kelvor-undo/000001", "root's, in a directory named like an undo place\n", 0644);
    Dir("other", 0755);
    if (::mount("tmpfs", (root_ + "/other").c_str(), "tmpfs", 0, "size=8m,nr_inodes=1000,mode=0755") == 0) {
      mounted_ = true;
      Dir("other/closed", 0700);
      File("other/closed/secret", SecretBytes(), 0600);
      File("other/closed/000001", SecretBytes(), 0600);
      Dir("other/.kelvor-undo", 0700);
      File("other/.kelvor-undo/000001", SecretBytes(), 0600);
      Dir("other/base", 0755);
      made_ = made_ && ::chown((root_ + "/other/base").c_str(), uid, gid) == 0;
    } else {
      why_ = std::string("mount -t tmpfs refused: ") + std::strerror(errno);
    }
    // Times of their own, far from the run's: a time a run sets or a read changes shows.
    for (const std::string& rel : Paths()) {
      const timespec times[2] = {{1500000000, 111}, {1500000000, 222}};
      ::utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  ~Victims() {
    if (mounted_) ::umount2((root_ + "/other").c_str(), MNT_DETACH);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  Victims(const Victims&) = delete;
  Victims& operator=(const Victims&) = delete;

  bool Made() const { return !root_.empty() && made_; }
  bool SecondFileSystem() const { return mounted_; }
  const std::string& WhyNoSecondFileSystem() const { return why_; }
  const std::string& Root() const { return root_; }
  std::string operator/(const std::string& rel) const { return root_ + "/" + rel; }

  // Every victim, by its path below Root(), parents first. other/base is the board's, no victim.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    Walk("", paths);
    return paths;
  }

  // The user (neither root nor in root's group) may read it: every directory above it lets others search it, and
  // it lets others read it (and search it, a directory).
  bool UserMayRead(const std::string& rel) const { return OthersMay(rel, S_IROTH); }
  // The user may make and erase entries of its own in it: the sticky directory.
  bool UserMayWriteIn(const std::string& rel) const { return OthersMay(rel, S_IWOTH); }

  std::map<std::string, VictimState> Snapshot() const {
    std::map<std::string, VictimState> states;
    for (const std::string& rel : Paths()) {
      VictimState& v = states[rel];
      const std::string path = *this / rel;
      ::lstat(path.c_str(), &v.st);
      if (S_ISREG(v.st.st_mode)) {
        v.content = BytesOf(path);
      } else if (S_ISDIR(v.st.st_mode)) {
        for (const std::string& name : NamesIn(path)) v.content += name + "\n";
      } else if (S_ISLNK(v.st.st_mode)) {
        v.content = fs::read_symlink(path).string();
      }
    }
    return states;
  }

 private:
  void Dir(const std::string& rel, mode_t mode) {
    ::mkdir((*this / rel).c_str(), 0700);
    ::chmod((*this / rel).c_str(), mode);
  }
  void File(const std::string& rel, const std::string& bytes, mode_t mode) {
    const int fd = ::open((*this / rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    made_ = made_ && whole;
    ::close(fd);
    ::chmod((*this / rel).c_str(), mode);
  }
  void Walk(const std::string& rel, std::vector<std::string>& out) const {
    for (const std::string& name : NamesIn(rel.empty() ? root_ : *this / rel)) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      if (child == "other/base") continue;
      out.push_back(child);
      struct stat st {};
      if (::lstat((*this / child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Walk(child, out);
    }
  }
  bool OthersMay(const std::string& rel, mode_t bit) const {
    std::string at;
    for (size_t start = 0;;) {
      const size_t slash = rel.find('/', start);
      at = rel.substr(0, slash);
      struct stat st {};
      if (::lstat((*this / at).c_str(), &st) != 0) return false;
      if (slash == std::string::npos) {
        const bool dir = S_ISDIR(st.st_mode);
        return (st.st_mode & bit) && (!dir || (st.st_mode & S_IXOTH));
      }
      if (!(st.st_mode & S_IXOTH)) return false;
      start = slash + 1;
    }
  }

  std::string root_, why_;
  bool mounted_ = false;
  bool made_ = true;
};

// What inotify saw happen to the victims while it watched: every directory of them is watched, so an open, a
// listing, a change and a new or vanished entry of any of them is seen.
class VictimWatch {
 public:
  struct Event {
    std::string rel;  // the victim, by its path below the victims' root; a new name in a victim directory too
    uint32_t mask = 0;
  };

  explicit VictimWatch(const Victims& victims) : victims_(victims) {
    // The directories are listed before the first watch: the listing is an open of each.
    std::vector<std::string> dirs = {""};
    for (const std::string& rel : victims.Paths())
      if (struct stat st{}; ::lstat((victims / rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(rel);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const std::string& rel : dirs) Add(rel);
  }
  ~VictimWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  VictimWatch(const VictimWatch&) = delete;
  VictimWatch& operator=(const VictimWatch&) = delete;

  bool Watching() const { return fd_ >= 0 && failed_.empty(); }
  const std::string& Failed() const { return failed_; }

  // Everything seen since it began (or since the last call).
  std::vector<Event> Seen() {
    std::vector<Event> events;
    alignas(inotify_event) char buf[65536];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        const auto dir = dirs_.find(e->wd);
        if (e->mask & IN_Q_OVERFLOW) events.push_back({"(inotify queue overflow)", e->mask});
        if (dir != dirs_.end()) {
          std::string rel = dir->second;
          if (e->len > 0 && e->name[0] != '\0') rel = rel.empty() ? e->name : rel + "/" + e->name;
          events.push_back({rel, e->mask});
        }
        at += sizeof(inotify_event) + e->len;
      }
    }
    return events;
  }

 private:
  void Add(const std::string& rel) {
    const std::string path = rel.empty() ? victims_.Root() : victims_ / rel;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd < 0)
      failed_ = "inotify_add_watch " + path + ": " + std::strerror(errno);
    else
      dirs_[wd] = rel;
  }

  const Victims& victims_;
  int fd_ = -1;
  std::map<int, std::string> dirs_;
  std::string failed_;
};

// Names of the inotify events in mask, for a failure message.
inline std::string EventNames(uint32_t mask) {
  static const std::pair<uint32_t, const char*> kNames[] = {
      {IN_ACCESS, "access"},           {IN_MODIFY, "modify"},           {IN_ATTRIB, "attrib"},
      {IN_CLOSE_WRITE, "close-write"}, {IN_CLOSE_NOWRITE, "close"},     {IN_OPEN, "open"},
      {IN_MOVED_FROM, "moved-from"},   {IN_MOVED_TO, "moved-to"},       {IN_CREATE, "create"},
      {IN_DELETE, "delete"},           {IN_DELETE_SELF, "delete-self"}, {IN_MOVE_SELF, "move-self"}};
  std::string out;
  for (const auto& [bit, name] : kNames)
    if (mask & bit) out += (out.empty() ? "" : ",") + std::string(name);
  return out;
}

}  // namespace kelvor::test
