// The move of one theme of theme.dat in rung 1.12 A40/A43, worked out before anything of it is done: its fate, the
// directories it makes, the files it brings (by second name or by copy), its prompt files and theme.ini, and what the
// removal pass empties and removes of its old directories. The conversion executes the moves (theme_data.cpp); the
// theme rung's plan reports them. Working a move out only reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/file_system.h"
#include "lib/plan.h"
#include "themes/theme_record.h"

namespace kelvor {

class FileSystem;

struct ThemeDirEntry {
  std::string name;
  bool isDirectory;  // a directory or a link to one
  bool noLink;       // the listing tells it is neither a directory nor a link: a look-up of it follows nothing
};

// Every entry of dir (ending with "/") but "." and "..", in the order of the listing. False when it cannot be
// listed.
bool ListThemeDirectory(FileSystem& files, const std::string& dir, std::vector<ThemeDirEntry>& entries);

// The copy opens its source for reading and writing, so a source that refuses that (a file the process may only
// read, or one of another user's that a root run on a user's board, acting as that user, may not open) is not
// copied, whichever way the copy would be made.
// kOpen probes with that open, as the run does; kAccess, for a plan that must write nothing, asks the same of the
// file's kind and permissions.
enum class SourceTest : uint8_t { kOpen, kAccess };
// `opened`, with kOpen: receives the status of the file the probe opened.
bool CopyableSource(FileSystem& files, const std::string& source, SourceTest test = SourceTest::kOpen,
                    std::optional<FileStatus>* opened = nullptr);

// A file a theme brings to its new directory (or, a tool file, to the installation root).
struct ThemeFile {
  std::string source, target;
  bool secondName = false;  // the old file takes a second name (its old name is erased by the rung); else a copy
  // The copy's probe opened the source, whose name is no link: `bytes` is what a look-up of the name gives.
  bool probed = false;
  int64_t bytes = 0;  // the source's size (a second name writes none of them)
};

// One old directory the removal pass of a moved theme empties.
struct ThemeDirRemoval {
  std::string path;                 // as the record names it
  std::vector<std::string> erases;  // its plain files the commit erases
  std::string removed;              // the directory the commit removes after them, or empty
  std::vector<std::string> lines;   // what the pass prints about it (why it stays), or nothing
};

struct ThemeMove {
  enum class Fate : uint8_t {
    kNone,     // an empty FileName: nothing of the record is converted
    kSkipped,  // a FileName that is no usable directory name: skipped whole
    kMoved,    // everything reaches the new directory, the old files are removed
    kKept,     // a copy fails: what came before it is copied, the old files stay
  };
  Fate fate = Fate::kNone;
  std::string name;      // the record's FileName
  std::string themeDir;  // themes/<name in lower case>/
  // Kept: what the copy prints where it stops (empty where it prints nothing of its own, a prompt file it cannot
  // open), and the reason in words.
  std::string failureLine, reason;
  std::vector<std::string> directories;  // the theme's directory and its text/, menus/ and scripts/
  std::vector<ThemeFile> files;          // in the order of the copy; of a kept theme, the ones before the failure
  // The prompt file the theme brings (data/<FileName>.txt); the file the prompts are reduced from (the copy, else
  // a prompts.txt the theme's directory holds from before) and its size (-1: none, nothing is reduced).
  std::string prompts, reducedFrom;
  int64_t promptsBytes = -1;
  int64_t iniBytes = 0;  // theme.ini
  // Moved: the removal pass's work on the three old directories, then the prompt file's erase.
  std::vector<ThemeDirRemoval> removals;
};

// The moves of theme.dat's themes, record after record, over the installation as it stands before the rung: what
// one theme's move does (a file given a second name, a directory emptied) is known to the next one's.
class ThemeMoves {
 public:
  ThemeMoves(FileSystem& files, std::string systemPath, std::string dataPath,
             SourceTest sourceTest = SourceTest::kOpen);

  ThemeMove Next(const ThemeRecord& record);

  // Some move so far depends on what the earlier ones stage as the run goes: it shares its new directory with one,
  // or copies from a directory the moves write into (the installation root, which receives the tool files, or the
  // themes tree) or from one that is not there yet. Moves worked out ahead of the rung (its plan) are then not the
  // ones the run works out as it copies. False: they are the same.
  bool SeesEarlierMoves() const { return seesEarlierMoves_; }

  // The first test a theme file's copy makes that it fails: the line it prints (empty: none of its own) and the
  // reason in words; both empty when the file can be copied. `source` ends in the file's name.
  // `opened`: as CopyableSource's.
  std::pair<std::string, std::string> CopyProblem(const std::string& source, const std::string& target,
                                                  std::optional<FileStatus>* opened = nullptr);

 private:
  // Brings the files directly inside `source` into `target`; false, with the move kept, at the first that cannot
  // be copied.
  // `opened`: receives, file by file, the source's status as the probe opened it where its name is no link (what a
  // look-up of the name gives), for the move's choice of second names; the move keeps none of them.
  bool BringDirectory(ThemeMove& move, const std::string& source, const std::string& target,
                      std::vector<std::optional<FileStatus>>& opened);
  // `opened`: the sources the move's probe opened by their own names (CopyableSource, kOpen).
  ThemeDirRemoval Removal(const std::string& path, const std::unordered_set<std::string_view>& opened);
  // Where the files of one theme go, looked up once per directory while Next() decides on that theme's files
  // (nothing is made meanwhile): the nearest directory that is there, its status, and whether its file system gives
  // second names.
  struct Place {
    std::string dir;
    bool found = false, linksToo = false;
    FileStatus status;
  };
  // The old file keeps its name or takes one second name at the target. `places`: the places of the theme so far.
  bool TakesSecondName(const ThemeFile& file, const std::optional<FileStatus>& opened,
                       std::map<std::string, Place>& places);
  // The real paths of the root, the data directory, the working directory and the themes tree (empty: not
  // there), looked up at the first question: no move changes them.
  struct InstallationDirs {
    std::string root, data, current, themes;
  };
  const InstallationDirs& Installation();
  // `real` (a real path) is the themes tree or lies in it.
  bool InThemesTree(const std::string& real);
  // `real` is the root or lies in the themes tree: what the moves stage as they go lands there.
  bool WrittenByTheMoves(const std::string& real);

  FileSystem& files_;
  const std::string systemPath_, dataPath_;
  std::unordered_set<std::string> made_;            // the theme directories of the moves so far, ending with "/"
  std::unordered_set<std::string> removed_;         // directories the removal pass removes so far
  std::unordered_set<std::string> erased_;          // files the removal pass erases (of the themes moved)
  std::set<std::pair<uint64_t, uint64_t>> linked_;  // old files given a second name so far
  const SourceTest sourceTest_;
  bool seesEarlierMoves_ = false;
  std::optional<InstallationDirs> installation_;  // looked up at the first question
};

// The theme rung's moves as the run's own plan worked them out, handed to its conversion (lib/plan.h) where none
// of them sees what the earlier ones stage: `planned` goes on from the last of them.
struct ThemeMovesWorkedOut : WorkedOut {
  ThemeMovesWorkedOut(FileSystem& files, const std::string& systemPath, const std::string& dataPath,
                      SourceTest sourceTest = SourceTest::kOpen)
      : planned(files, systemPath, dataPath, sourceTest) {}
  ThemeMoves planned;
  std::vector<ThemeMove> moves;  // record by record
};

// The size of a theme's reduced prompt file, for the plan: its lines that differ from prompts.dat's, each with its
// end. Without the defaults, or a prompt file that cannot be read, every line of it (one line end more than it may
// have). prompts.dat is read at the first question.
class ReducedPromptSizes {
 public:
  ReducedPromptSizes(FileSystem& files, std::string dataPath) : files_(files), dataPath_(std::move(dataPath)) {}
  int64_t Of(const std::string& prompts, int64_t size);

 private:
  FileSystem& files_;
  const std::string dataPath_;
  bool loaded_ = false;
  std::vector<std::string> defaults_;  // prompts.dat's lines, empty when it cannot be read
};

}  // namespace kelvor
