#include "driver/board_at_work.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <utility>

#include "driver/installation_files.h"
#include "lib/paths.h"

namespace kelvor {
namespace {

using FileIdentity = std::pair<uint64_t, uint64_t>;  // device, inode

// Tells process directories from the rest of /proc: "1234" passes, "self" and an empty name do
// not.
bool AllDigits(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// The command name of the process (/proc/<pid>/comm without its line end); "?" when it cannot be read.
std::string CommandName(FileSystem& files, const std::string& pid) {
  int fd = -1;
  if (files.Open("/proc/" + pid + "/comm", O_RDONLY | O_CLOEXEC, 0, fd) != 0) return "?";
  char buf[64];
  size_t got = 0;
  std::string name;
  if (files.Read(fd, buf, sizeof buf, -1, got) == 0) name.assign(buf, got);
  files.Close(fd);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name.empty() ? "?" : name;
}

void FindHolders(FileSystem& files, const std::map<FileIdentity, std::string>& wanted, BoardAtWork& found) {
  std::vector<ListedEntry> processes;
  if (files.List("/proc", processes) != 0) {
    found.noProcessList = true;
    return;
  }
  const std::string self = std::to_string(::getpid());
  for (const ListedEntry& p : processes) {
    if (!AllDigits(p.name) || p.name == self) continue;
    const std::string fdDir = "/proc/" + p.name + "/fd";
    std::vector<ListedEntry> descriptors;
    if (const int err = files.List(fdDir, descriptors); err != 0) {
      // A process that ended meanwhile holds nothing; one whose descriptors are hidden from us might.
      if (err == EACCES || err == EPERM) ++found.unreadableProcesses;
      continue;
    }
    for (const ListedEntry& d : descriptors) {
      FileStatus st;
      if (files.StatusOf(fdDir + "/" + d.name, true, st) != 0 || st.kind != FileStatus::Kind::kRegular) continue;
      const auto it = wanted.find({st.device, st.inode});
      if (it == wanted.end()) continue;
      found.holders.push_back(
          {static_cast<pid_t>(std::strtol(p.name.c_str(), nullptr, 10)), CommandName(files, p.name), it->second});
      break;
    }
  }
}

}  // namespace

std::vector<std::string> InstallationDataFiles(FileSystem& files, const ConfigHeader& header,
                                               const std::string& revision) {
  std::vector<std::string> names = {kConfigFileName};
  const std::string dataPath = header.DataPath();
  // A zero byte would cut the path short in a system call, so only the configuration file is
  // returned.
  if (HasZeroByte(dataPath)) return names;
  std::vector<ListedEntry> entries;
  if (files.List(dataPath.empty() ? "." : dataPath, entries) == 0)
    for (const ListedEntry& e : entries)
      if (e.kind != ListedEntry::Kind::kDirectory) names.push_back(dataPath + e.name);
  std::vector<std::string> stems;
  MessageBaseStems(files, dataPath, revision, stems);
  for (const std::string& stem : stems) {
    names.push_back(stem + ".jlr");
    names.push_back(stem + ".scn");
  }
  return names;
}

BoardAtWork FindBoardAtWork(FileSystem& files, const std::vector<std::string>& dataFiles) {
  BoardAtWork found;
  std::map<FileIdentity, std::string> wanted;
  for (const std::string& name : dataFiles) {
    FileStatus st;
    if (!HasZeroByte(name) && files.StatusOf(name, true, st) == 0 && st.kind == FileStatus::Kind::kRegular)
      wanted.emplace(FileIdentity{st.device, st.inode}, name);
  }
  // The board's files are looked up with the rights the run acts with; the other processes with the process's own,
  // so that a root run on a user's board still finds a process of root's that holds one open. Only /proc is read.
  files.WithProcessRights([&] {
    FindHolders(files, wanted, found);
    return 0;
  });
  return found;
}

std::string BoardAtWorkLine(const OpenDataFile& holder) {
  return "The board is at work: process " + std::to_string(holder.pid) + " (" + holder.process + ") has " +
         holder.file + " open. Stop the board first; its writes during the run would be lost.";
}

}  // namespace kelvor
