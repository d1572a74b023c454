/*
 * Works out which paths a run would touch beyond the installation's own directories, and which
 * directories count as its own. FilesOutsideInstallation asks Applies which rungs lie ahead,
 * collects candidates from the base and theme records and passes them to OutsideFinder, which
 * keeps those that resolve outside its roots. InstallationDirectories answers the opposite
 * question from a list it builds once. Both use InstallationAbove to recognise another board's
 * tree, and both take "." as the installation, so the current directory must be its root.
 */
#include "driver/installation_files.h"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/bytes.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/journal.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "themes/theme_data.h"
#include "themes/theme_record.h"
#include "themes/theme_record_update.h"

namespace kelvor {
namespace {

// Finds where each candidate lies; keeps those outside the installation's two directories.
class OutsideFinder {
 public:
  // An empty data path stands for the current directory. If "." cannot be resolved or its status
  // read, haveHere_ stays false: the root is not listed and no search for other installations is
  // made, as here_ would have nothing to compare with.
  OutsideFinder(FileSystem& files, const std::string& dataPath) : files_(files) {
    haveHere_ = files_.RealPath(".", root_) == 0 && files_.StatusOf(".", true, here_) == 0;
    if (haveHere_) roots_.push_back(root_);
    const std::string data = dataPath.empty() ? std::string(".") : dataPath;
    if (std::string real; !HasZeroByte(data) && files_.RealPath(data, real) == 0) {
      roots_.push_back(real);
      // A data directory of another installation (a copy whose DataPath still names the live board's): every data
      // file of it.
      if (haveHere_ && !PathWithin(real, root_))
        if (std::string other = InstallationAbove(files_, real, here_); !other.empty())
          found_.push_back({"installation", "data directory", dataPath, "KELVOR.DAT", other});
    }
  }

  // `dir` is where the candidate's files lie (the directory itself for a theme directory); missing: skipped.
  void Add(OutsideFile file, const std::string& dir) {
    // The lookup is made once per directory string. A path enters seen_ only when it lies outside,
    // and a second candidate with the same path is dropped, so a file named by two bases is listed
    // under the first.
    auto [place, fresh] = places_.try_emplace(dir);
    if (fresh) place->second = PlaceOf(dir);
    if (!place->second.outside || !seen_.insert(file.path).second) return;
    file.otherInstallation = place->second.otherInstallation;
    found_.push_back(std::move(file));
  }

  // Moves the list out, so it is called once, after the last Add.
  std::vector<OutsideFile> Found() { return std::move(found_); }

 private:
  // Where a directory lies; many bases share one.
  struct Place {
    bool outside = false;  // it exists, outside the installation's two directories
    std::string otherInstallation;
  };
  // A directory that cannot be resolved gives the default Place, whose outside is false, so Add
  // drops its candidates.
  Place PlaceOf(const std::string& dir) {
    std::string real;
    if (HasZeroByte(dir) || files_.RealPath(dir.empty() ? "." : dir, real) != 0) return {};
    // Files under a data directory that belongs to another installation stop here too: the
    // constructor has already reported that directory as a whole.
    for (const std::string& root : roots_)
      if (PathWithin(real, root)) return {};
    return {true, haveHere_ ? InstallationAbove(files_, real, here_) : std::string()};
  }

  FileSystem& files_;
  std::vector<std::string> roots_;
  std::string root_;  // the installation's, as the links resolve it
  // Device and inode identify this installation; valid only while haveHere_ is true.
  FileStatus here_;
  bool haveHere_ = false;
  std::map<std::string, Place> places_;
  std::set<std::string> seen_;
  std::vector<OutsideFile> found_;
};

// Follows the ladder as a run would, moving the revision to the stamp of each rung that accepts
// it. From "1.12 A19" the stamp "1.12 A37" is reached, but "1.12 A3" is not, because its rung
// accepts only "1.10 A11". It is a single pass, so the rungs must stand in upgrade order.
bool Applies(const Ladder& ladder, std::string revision, std::string_view stamp) {
  for (const Rung& rung : ladder.rungs) {
    if (!Accepts(rung, revision)) continue;
    if (rung.stamp == stamp) return true;
    revision = rung.stamp;
  }
  return false;
}

bool IsRegularFile(FileSystem& files, const std::string& path) {
  FileStatus st;
  return !HasZeroByte(path) && files.StatusOf(path, true, st) == 0 && st.kind == FileStatus::Kind::kRegular;
}

}  // namespace

// Climbs from `real` to "/" and lets the nearest configuration file decide. With one in /old and
// none in /old/msgs, "/old/msgs" gives "/old/", or an empty string if /old is this installation.
// `real` must be absolute, or the climb has no "/" to end at.
std::string InstallationAbove(FileSystem& files, std::string real, const FileStatus& here) {
  for (;;) {
    const std::string dir = real == "/" ? real : real + "/";
    FileStatus config, root;
    if (files.StatusOf(dir + kConfigFileName, true, config) == 0 && config.kind == FileStatus::Kind::kRegular) {
      // Compared by device and inode, not by name. A root whose status cannot be read counts as
      // another installation.
      const bool thisOne =
          files.StatusOf(dir, true, root) == 0 && root.device == here.device && root.inode == here.inode;
      return thisOne ? std::string() : dir;
    }
    if (real == "/") return {};
    real = DirectoryOf(real);
  }
}

std::vector<OutsideFile> FilesOutsideInstallation(FileSystem& files, const ConfigHeader& header, const Ladder& ladder,
                                                  const std::string& revision) {
  const std::string data = header.DataPath();
  OutsideFinder finder(files, data);
  // These stamps select the rungs that convert the lastread pointers and the scan settings; if
  // neither lies ahead, the base list is not read.
  const bool lastreads = Applies(ladder, revision, "1.12 A3"), scans = Applies(ladder, revision, "1.12 A37");
  if (lastreads || scans) {
    std::vector<BaseFiles> bases;
    MessageBases(files, data, revision, bases);
    for (const BaseFiles& base : bases) {
      if (!base.usable) continue;  // the run stops on it before it writes
      const std::string owner = "message base \"" + base.name + "\"";
      const std::string lastread = CutFileName(base.stem + ".jlr"), scan = base.stem + ".scn";
      if (lastreads && IsRegularFile(files, lastread))
        finder.Add({owner, "lastread file", lastread, "MBASES.DAT", {}}, DirectoryOf(lastread));
      if (scans) finder.Add({owner, "scan file", scan, "MBASES.DAT", {}}, DirectoryOf(scan));
    }
  }
  if (Applies(ladder, revision, "1.12 A44")) {
    // The reader is told the revision because the rung to 1.12 A19, which updates the theme
    // records, may still lie ahead.
    ThemeRecordsAsOfA19 records(files, revision);
    ThemeRecord record{};
    if (records.Open(data + "theme.dat") == kFileOk)
      while (records.Next(record)) {
        const std::string name = StrText(record.FileName);
        if (name.empty() || !UsableThemeName(name)) continue;  // the theme step skips it
        const std::string owner = "theme \"" + name + "\"";
        // An empty path is left out, since PlaceOf would take it for the current directory. Path
        // and directory are the same here, so a directory shared by two themes is listed once.
        for (const auto& [what, dir] : {std::pair{"text directory", StrText(record.TextPath)},
                                        {"menu directory", StrText(record.MenuPath)},
                                        {"script directory", StrText(record.ScriptPath)}})
          if (!dir.empty()) finder.Add({owner, what, dir, "THEME.DAT", {}}, dir);
      }
  }
  return finder.Found();
}

bool InstallationDirectories::Holds(const std::string& path) {
  if (!known_) Find();
  return InDirectories(files_, path, dirs_);
}

// known_ is set first, so a failure is not retried and leaves dirs_ empty. The root goes in
// untested; the data directory and the directories of the bases must pass the test below.
void InstallationDirectories::Find() {
  known_ = true;
  std::string root;
  FileStatus here;
  if (files_.RealPath(".", root) != 0 || files_.StatusOf(".", true, here) != 0) return;
  dirs_.push_back(root);
  std::vector<std::string> stems, bases;
  MessageBaseStems(files_, header_.DataPath(), header_.DataVersion(), stems);
  FileBaseStems(files_, header_.DataPath(), header_.DataVersion(), stems);
  bases.push_back(header_.DataPath().empty() ? "." : header_.DataPath());
  for (const std::string& stem : stems) bases.push_back(DirectoryOf(stem));
  // An empty answer from InstallationAbove means this installation or none, so a base directory
  // under no board at all is kept as well.
  for (const std::string& base : bases)
    if (std::string real;
        !HasZeroByte(base) && files_.RealPath(base, real) == 0 && InstallationAbove(files_, real, here).empty())
      dirs_.push_back(real);
}

std::string OutsideFileText(const OutsideFile& file) {
  return "The " + file.owner + " has its " + file.what + " " + file.path +
         (file.otherInstallation.empty() ? " outside the installation, in no other installation"
                                         : " inside another installation, " + file.otherInstallation);
}

}  // namespace kelvor
