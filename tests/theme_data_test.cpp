#include "themes/theme_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sys/mount.h>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "driver/ladder.h"
#include "driver/updater.h"
#include "lib/plan.h"
#include "lib/posix_file_system.h"
#include "test_support.h"
#include "themes/theme_record.h"

namespace kelvor {
namespace {

namespace fs = std::filesystem;

struct Theme {
  std::string fileName, textPath, menuPath, scriptPath;
};

constexpr time_t kOldTime = 978307200;  // an even second, as the copy keeps times to two seconds

// An installation at revision 1.12 A43 rooted in the test directory: kelvor.dat and data/prompts.dat.
class ThemeInstallation {
 public:
  // `at`: another directory to root it in (ending with "/"), else the test directory.
  explicit ThemeInstallation(const std::string& at = {}) : root(at.empty() ? dir.Path() : at), data(root + "data/") {
    test::SetHeader(root, data, "1.12 A43");
    test::Bytes config(5282, 0);
    std::copy(test::Header().bytes.begin(), test::Header().bytes.end(), config.begin());
    test::WriteFile(root + "kelvor.dat", config);
    test::WriteText(data + "prompts.dat", "002 Same\n003 Default only\n");
  }
  // theme.dat with one record per theme.
  void Themes(const std::vector<Theme>& themes) const {
    test::Bytes records;
    for (const Theme& t : themes) {
      ThemeRecord r{};
      SetStrText(r.FileName, t.fileName);
      SetStrText(r.TextPath, t.textPath);
      SetStrText(r.MenuPath, t.menuPath);
      SetStrText(r.ScriptPath, t.scriptPath);
      SetStrText(r.Name, t.fileName + " theme");
      test::Bytes bytes(kThemeRecordSize);
      r.ToBytes(bytes.data());
      records.insert(records.end(), bytes.begin(), bytes.end());
    }
    test::WriteFile(data + "theme.dat", records);
  }
  // A file of the old tree, with an old modification time.
  void OldFile(const std::string& path, const std::string& content = "x") const {
    test::WriteText(path, content);
    const struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  test::TempDir dir;
  const std::string root, data;
};

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

time_t ModTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// How many names the file has: a theme file taken over from its old name has one, and so has a copy of a file
// that stays.
nlink_t NameCount(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The removal pass erases a directory's files and then the directory in one commit.
TEST(ThemeData, CommitRemovesADirectoryAfterErasingItsFiles) {
  test::TempDir dir;
  test::WriteText(dir / "old/a.ans", "a");
  test::RungTransaction().Discard();
  test::RungTransaction().Erase(dir / "old/a.ans");
  test::RungTransaction().RemoveDirectory(dir / "old");
  EXPECT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
  EXPECT_FALSE(test::Exists(dir / "old"));
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
}

// Two themes whose old directories hold the cases of the copy and the removal: the name's letter case, the tool
// files that go to the root, a dot-file, a subdirectory and a directory both themes name.
TEST(ThemeData, BuildsTheThemeTreeAndRemovesTheOldOne) {
  ThemeInstallation inst;
  const std::string& r = inst.root;
  inst.Themes({{"Default", r + "text/", r + "menus/", r + "scripts/"},
               {"", r + "text/", r + "menus/", r + "scripts/"},
               {"Other", r + "text2/", r + "menus2/", r + "scripts/"}});
  inst.OldFile(r + "text/welcome.ans", "welcome");
  inst.OldFile(r + "text/drix", "drix");
  inst.OldFile(r + "text/.hidden", "hidden");
  inst.OldFile(r + "menus/main.mnu", "menu");
  inst.OldFile(r + "menus/Drix.Ini", "ini");
  inst.OldFile(r + "menus/sub/inner.mnu", "inner");
  inst.OldFile(r + "scripts/TARQ", "tarq");
  inst.OldFile(r + "scripts/shared.mps", "shared");
  inst.OldFile(r + "text2/other.ans", "other");
  inst.OldFile(r + "menus2/other.mnu", "other menu");
  inst.OldFile(inst.data + "Default.txt", "001 Mine\n002 Same\n");
  inst.OldFile(inst.data + "Other.txt", "002 Same\n");

  // An interrupted run: nothing of the old data has changed and no file of the new tree is in place.
  auto first = test::RunCaptured(ConvertThemeData, false);
  ASSERT_TRUE(first.result);
  test::RungTransaction().Discard();
  EXPECT_TRUE(test::Exists(r + "text/welcome.ans"));
  EXPECT_TRUE(test::Exists(r + "scripts/shared.mps"));
  EXPECT_TRUE(test::Exists(inst.data + "Default.txt"));
  EXPECT_TRUE(test::Exists(inst.data + "theme.dat"));
  EXPECT_FALSE(test::Exists(r + "drix"));
  EXPECT_FALSE(test::Exists(r + "themes"));  // a discarded rung takes back the directories it made
  EXPECT_FALSE(test::Exists(r + "themes/default/prompts.txt"));

  auto run = test::RunCaptured(ConvertThemeData, false);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
  EXPECT_EQ(run.output, first.output);
  EXPECT_EQ(run.output,
            Lines({"- Converting theme data (" + r + ":" + inst.data + ")", "", "    - Converting: Default",
                   "       - Copy theme files (may take a few minutes)", "       - Updating theme prompts",
                   "    - Converting: Other", "       - Copy theme files (may take a few minutes)",
                   "       - Updating theme prompts", "   - Updating/removing old theme data",
                   "Unable to remove: " + r + "text/", "You may have subdirectories that need to be manually moved",
                   "Unable to remove: " + r + "menus/", "You may have subdirectories that need to be manually moved",
                   "Unable to remove: " + r + "scripts/", "You may have subdirectories that need to be manually moved",
                   "", "Updating Base configuration to 1.12 : Success"}));

  // The new tree: directory names in lower case, the tool files in the root, subdirectories not copied.
  const std::string t = r + "themes/default/";
  EXPECT_EQ(test::ReadText(t + "text/welcome.ans"), "welcome");
  EXPECT_EQ(ModTime(t + "text/welcome.ans"), kOldTime);
  EXPECT_EQ(test::ReadText(t + "text/.hidden"), "hidden");
  EXPECT_EQ(test::ReadText(t + "menus/main.mnu"), "menu");
  EXPECT_FALSE(test::Exists(t + "menus/sub"));
  EXPECT_EQ(test::ReadText(t + "scripts/shared.mps"), "shared");
  EXPECT_EQ(test::ReadText(r + "drix"), "drix");
  EXPECT_EQ(test::ReadText(r + "Drix.Ini"), "ini");
  EXPECT_EQ(test::ReadText(r + "TARQ"), "tarq");
  for (const char* tool : {"text/drix", "menus/Drix.Ini", "scripts/TARQ"}) EXPECT_FALSE(test::Exists(t + tool));
  EXPECT_EQ(test::ReadText(t + "prompts.txt"), "001 Mine\n\n");
  EXPECT_EQ(test::ReadText(t + "prompts.bak"), "001 Mine\n002 Same\n");
  EXPECT_EQ(test::ReadText(t + "theme.ini").substr(0, 30), "; Kelvor BBS Theme Definition\n");
  const std::string o = r + "themes/other/";
  EXPECT_EQ(test::ReadText(o + "text/other.ans"), "other");
  EXPECT_EQ(test::ReadText(o + "scripts/shared.mps"), "shared");
  EXPECT_EQ(test::ReadText(o + "prompts.txt"), "\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(r + "themes"), fs::directory_iterator()), 2);

  // The old tree: plain files erased; what a dot-file or a subdirectory holds stays, with its directory.
  EXPECT_EQ(test::ReadText(r + "text/.hidden"), "hidden");
  // The new files are files of their own, also where the old one stays.
  for (const std::string& f : {t + "text/welcome.ans", t + "text/.hidden", r + "text/.hidden", o + "text/other.ans",
                               t + "scripts/shared.mps", o + "scripts/shared.mps", r + "drix"})
    EXPECT_EQ(NameCount(f), 1u) << f;
  EXPECT_EQ(ModTime(t + "text/.hidden"), kOldTime);
  EXPECT_FALSE(test::Exists(r + "text/welcome.ans"));
  EXPECT_FALSE(test::Exists(r + "text/drix"));
  EXPECT_EQ(test::ReadText(r + "menus/sub/inner.mnu"), "inner");
  EXPECT_FALSE(test::Exists(r + "menus/main.mnu"));
  for (const char* gone : {"scripts", "text2", "menus2", "data/Default.txt", "data/Other.txt", "data/theme.dat"})
    EXPECT_FALSE(test::Exists(r + gone)) << gone;
  EXPECT_TRUE(test::Exists(inst.data + "prompts.dat"));
  EXPECT_FALSE(test::Exists("kelvor.jnl"));
}

// A theme whose copy failed keeps every old file, its record included; the others are still removed.
TEST(ThemeData, FailedCopyKeepsTheThemesOldFiles) {
  ThemeInstallation inst;
  const std::string& root = inst.root;
  inst.Themes({{"Broken", root + "btext/", root + "bmenus/", root + "bscripts/"},
               {"NoScripts", root + "ntext/", root + "nmenus/", ""},
               {"Good", root + "gtext/", root + "gmenus/", root + "gscripts/"}});
  for (const char* f : {"btext/a.ans", "bscripts/b.mps", "ntext/n.ans", "nmenus/n.mnu", "gtext/g.ans", "gmenus/g.mnu",
                        "gscripts/g.mps", "data/Broken.txt", "data/NoScripts.txt", "data/Good.txt"})
    inst.OldFile(root + f, "001 x\n");
  fs::create_directories(root + "bmenus");
  ASSERT_EQ(::mkfifo((root + "bmenus/pipe").c_str(), 0666), 0);  // a file the copy cannot open

  auto run = test::RunCaptured(ConvertThemeData);
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.ioFailed);
  EXPECT_EQ(run.output, Lines({"- Converting theme data (" + root + ":" + inst.data + ")",
                               "",
                               "    - Converting: Broken",
                               "       - Copy theme files (may take a few minutes)",
                               "Cannot copy " + root + "bmenus/pipe",
                               "Error copying files. You may need to restore backup",
                               "       - Updating theme prompts",
                               "    - Converting: NoScripts",
                               "       - Copy theme files (may take a few minutes)",
                               "Directory does not exist:  > " + root + "themes/noscripts/scripts/",
                               "Error copying files. You may need to restore backup",
                               "       - Updating theme prompts",
                               "    - Converting: Good",
                               "       - Copy theme files (may take a few minutes)",
                               "       - Updating theme prompts",
                               "   - Updating/removing old theme data",
                               "    - Kept old files of: Broken",
                               "    - Kept old files of: NoScripts",
                               "",
                               "Updating Base configuration to 1.12 : Success"}));
  for (const char* kept : {"btext/a.ans", "bmenus/pipe", "bscripts/b.mps", "ntext/n.ans", "nmenus/n.mnu",
                           "data/Broken.txt", "data/NoScripts.txt", "data/theme.dat"})
    EXPECT_TRUE(test::Exists(root + kept)) << kept;
  for (const char* gone : {"gtext", "gmenus", "gscripts", "data/Good.txt"}) EXPECT_FALSE(test::Exists(root + gone));
  // What was copied before the failure is there; the copies after it and the prompt file are not.
  EXPECT_TRUE(test::Exists(root + "themes/broken/text/a.ans"));
  EXPECT_EQ(NameCount(root + "themes/broken/text/a.ans"), 1u);  // a copy: the old file it came from stays
  EXPECT_EQ(NameCount(root + "btext/a.ans"), 1u);
  EXPECT_TRUE(fs::is_empty(root + "themes/broken/scripts"));
  EXPECT_FALSE(test::Exists(root + "themes/broken/prompts.txt"));
  EXPECT_FALSE(test::Exists(root + "themes/noscripts/prompts.txt"));
  EXPECT_TRUE(test::Exists(root + "themes/noscripts/theme.ini"));
  EXPECT_TRUE(test::Exists(root + "themes/good/scripts/g.mps"));
}

// A run cut short after the theme files took their new names, before its commit: the next run builds the same tree,
// and no new file shares its bytes with an old one.
TEST(ThemeData, RunAfterAnInterruptedOneBuildsTheSameTree) {
  ThemeInstallation inst;
  const std::string& r = inst.root;
  inst.Themes({{"Default", r + "text/", r + "menus/", r + "scripts/"}});
  inst.OldFile(r + "text/welcome.ans", "welcome");
  inst.OldFile(r + "menus/main.mnu", "menu");
  inst.OldFile(r + "scripts/s.mps", "script");
  inst.OldFile(inst.data + "Default.txt", "001 Mine\n");

  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // the process ends with the rung neither committed nor discarded
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(127);
    kelvor::Run run = test::RunOn(ProcessConsole());
    ConvertThemeData(run);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string t = r + "themes/default/";
  ASSERT_EQ(NameCount(t + "text/welcome.ans"), 2u);  // the interrupted run's new name is left behind
  EXPECT_EQ(test::ReadText("kelvor.dat").substr(0, 9), std::string("\x08"
                                                                   "1.12 A43"));

  test::RungTransaction().Discard();
  auto run = test::RunCaptured(ConvertThemeData);
  ASSERT_TRUE(run.result);
  ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
  for (const auto& [file, content] : {std::pair{t + "text/welcome.ans", "welcome"},
                                      {t + "menus/main.mnu", "menu"},
                                      {t + "scripts/s.mps", "script"}}) {
    EXPECT_EQ(test::ReadText(file), content);
    EXPECT_EQ(NameCount(file), 1u) << file;
    EXPECT_EQ(ModTime(file), kOldTime) << file;
  }
  for (const char* gone : {"text", "menus", "scripts", "data/Default.txt", "data/theme.dat"})
    EXPECT_FALSE(test::Exists(r + gone)) << gone;
  for (const auto& entry : fs::recursive_directory_iterator(r + "themes"))
    EXPECT_EQ(entry.path().string().find(".kvtmp"), std::string::npos) << entry.path();
}

// Two themes whose FileNames differ only in letter case share one theme directory: whichever way each file is staged
// (a second name of its old file, or a copy where the old file has another name too), the tree ends as copying the
// themes one after the other gives it, the later theme's files standing. A later theme whose prompt text is missing
// keeps the earlier one's prompts, and the rung still commits.
TEST(ThemeData, ThemesSharingADirectoryEndAsCopiedInRecordOrder) {
  struct Case {
    const char* what;
    bool firstHasOtherName, secondHasOtherName, secondPromptsMissing;
  };
  const Case cases[] = {
      {"both second names", false, false, false},
      {"earlier copied, later a second name", true, false, false},
      {"earlier a second name, later copied", false, true, false},
      {"both copied", true, true, false},
      {"later prompt text missing", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThemeInstallation inst;
    const std::string& r = inst.root;
    inst.Themes({{"Default", r + "t1/", r + "m1/", r + "s1/"}, {"default", r + "t2/", r + "m2/", r + "s2/"}});
    const std::string first[] = {"t1/welcome.ans", "t1/drix", "m1/main.mnu", "s1/s.mps"};
    const std::string second[] = {"t2/welcome.ans", "t2/drix", "m2/main.mnu", "s2/s.mps"};
    for (const std::string& f : first) inst.OldFile(r + f, "first " + f);
    for (const std::string& f : second) {
      inst.OldFile(r + f, "second " + f);
      const struct timespec later[2] = {{kOldTime + 86400, 0}, {kOldTime + 86400, 0}};
      ::utimensat(AT_FDCWD, (r + f).c_str(), later, 0);
    }
    fs::create_directories(r + "other");
    if (c.firstHasOtherName)
      for (const std::string& f : first) fs::create_hard_link(r + f, r + "other/1" + fs::path(f).filename().string());
    if (c.secondHasOtherName)
      for (const std::string& f : second) fs::create_hard_link(r + f, r + "other/2" + fs::path(f).filename().string());
    inst.OldFile(inst.data + "Default.txt", "001 First\n002 Same\n");
    if (!c.secondPromptsMissing) inst.OldFile(inst.data + "default.txt", "001 Second\n002 Same\n");

    auto run = test::RunCaptured(ConvertThemeData, false);
    ASSERT_TRUE(run.result);
    ASSERT_FALSE(run.ioFailed);
    ASSERT_EQ(test::RungTransaction().Commit("kelvor.jnl"), 0);
    EXPECT_EQ(run.output.find("Error copying files") != std::string::npos, c.secondPromptsMissing) << run.output;

    const std::string t = r + "themes/default/";
    for (const auto& [file, old] : {std::pair{t + "text/welcome.ans", "t2/welcome.ans"},
                                    {r + "drix", "t2/drix"},
                                    {t + "menus/main.mnu", "m2/main.mnu"},
                                    {t + "scripts/s.mps", "s2/s.mps"}}) {
      EXPECT_EQ(test::ReadText(file), std::string("second ") + old) << file;
      EXPECT_EQ(ModTime(file), kOldTime + 86400) << file;
      EXPECT_EQ(NameCount(file), 1u) << file;
    }
    // Without a prompt text of its own the later theme reduces the earlier one's reduced file again, as the plain
    // sequence does: prompt 2, dropped by the first reduction, now differs from the default as an empty line.
    EXPECT_EQ(test::ReadText(t + "prompts.txt"), c.secondPromptsMissing ? "001 First\n\n\n" : "001 Second\n\n");
    EXPECT_EQ(test::ReadText(t + "prompts.bak"), c.secondPromptsMissing ? "001 First\n\n" : "001 Second\n002 Same\n");
    EXPECT_NE(test::ReadText(t + "theme.ini").find("default theme"), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(r))
      EXPECT_EQ(entry.path().string().find("kvtmp"), std::string::npos) << entry.path();
    // The earlier theme moved; the later one is kept whole when its copy failed.
    EXPECT_FALSE(test::Exists(r + "t1"));
    EXPECT_EQ(test::Exists(r + "t2/welcome.ans"), c.secondPromptsMissing);
  }
}

// A run as the board's user on theme files it may only read: those files are not copied (the copy opens its source
// for reading and writing), the theme keeps its old files, and a second run has nothing left to stop on.
TEST(ThemeData, SourcesTheUserMayOnlyReadAreNotCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as the unprivileged user nobody";
  ThemeInstallation inst;
  const std::string& r = inst.root;
  inst.Themes({{"Default", r + "text/", r + "menus/", r + "scripts/"}});
  inst.OldFile(r + "text/welcome.ans", "welcome");  // copied (a second name) before the refused file
  inst.OldFile(r + "menus/main.mnu", "menu");
  inst.OldFile(r + "scripts/s.mps", "script");
  inst.OldFile(inst.data + "Default.txt", "001 Mine\n");
  ::chmod((r + "menus/main.mnu").c_str(), 0444);
  const std::string bin = r + "kelvor-upgrade";
  fs::copy_file(KELVOR_UPGRADE_BIN, bin);  // where nobody may run it, whatever the build directory allows
  ASSERT_EQ(std::system(("chown -R nobody: " + r + " && chmod 755 " + r).c_str()), 0);

  auto runAsNobody = [&](std::string& out) {
    FILE* p = ::popen(("runuser -u nobody -- " + bin + " 2>&1").c_str(), "r");
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return ::pclose(p);
  };
  std::string out;
  const int status = runAsNobody(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("Cannot copy " + r + "menus/main.mnu\nError copying files. You may need to restore backup\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    - Kept old files of: Default\n"), std::string::npos) << out;
  for (const auto& [file, content] : {std::pair{"text/welcome.ans", "welcome"},
                                      {"menus/main.mnu", "menu"},
                                      {"scripts/s.mps", "script"},
                                      {"data/Default.txt", "001 Mine\n"}}) {
    EXPECT_EQ(test::ReadText(r + file), content) << file;
    EXPECT_EQ(NameCount(r + file), 1u) << file;  // no new file shares its bytes with a file that stays
  }
  EXPECT_EQ(test::ReadText(r + "themes/default/text/welcome.ans"), "welcome");
  EXPECT_FALSE(test::Exists(r + "themes/default/menus/main.mnu"));

  std::string again;
  const int second = runAsNobody(again);
  ASSERT_TRUE(WIFEXITED(second));
  EXPECT_EQ(WEXITSTATUS(second), 0) << again;
  EXPECT_NE(again.find("No actions to take, your data files are up to date"), std::string::npos) << again;
}

// A FileName that would lead out of the themes or data directory is skipped whole.
TEST(ThemeData, SkipsThemesWhoseNameIsNoDirectoryName) {
  const std::string zero("x\0y", 3);
  ThemeInstallation inst;
  const std::string old = inst.root + "old/";
  inst.Themes({{".", old, old, old},
               {"..", old, old, old},
               {"../up", old, old, old},
               {"a/b", old, old, old},
               {zero, old, old, old}});
  inst.OldFile(old + "f.ans");
  inst.OldFile(inst.data + "..txt");
  inst.OldFile(inst.data + "...txt");

  auto run = test::RunCaptured(ConvertThemeData);
  ASSERT_TRUE(run.result);
  const std::string why = " (not usable as a directory name; nothing of it is converted or removed)";
  EXPECT_EQ(run.output,
            Lines({"- Converting theme data (" + inst.root + ":" + inst.data + ")", "", "    - Skipped: ." + why,
                   "    - Skipped: .." + why, "    - Skipped: ../up" + why, "    - Skipped: a/b" + why,
                   "    - Skipped: " + zero + why, "   - Updating/removing old theme data", "",
                   "Updating Base configuration to 1.12 : Success"}));
  EXPECT_TRUE(test::Exists(old + "f.ans"));
  EXPECT_TRUE(test::Exists(inst.data + "..txt"));
  EXPECT_TRUE(test::Exists(inst.data + "...txt"));
  EXPECT_TRUE(test::Exists(inst.data + "theme.dat"));
  EXPECT_TRUE(fs::is_empty(inst.root + "themes"));
  EXPECT_FALSE(test::Exists(inst.root + "up"));
}

// An old directory that is the data directory is copied from but never emptied.
TEST(ThemeData, NeverEmptiesTheInstallationsOwnDirectories) {
  ThemeInstallation inst;
  const std::string data = inst.data;
  inst.Themes({{"Odd", data, inst.root, inst.root + "themes/"}});
  inst.OldFile(data + "users.dat", "users");
  inst.OldFile(data + "Odd.txt");

  auto run = test::RunCaptured(ConvertThemeData);
  ASSERT_TRUE(run.result);
  EXPECT_NE(run.output.find("Not removed, it holds files of the installation: " + data + "\n"), std::string::npos);
  EXPECT_NE(run.output.find("Not removed, it holds files of the installation: " + inst.root + "\n"), std::string::npos);
  EXPECT_NE(run.output.find("Not removed, it holds files of the installation: " + inst.root + "themes/\n"),
            std::string::npos);
  EXPECT_EQ(test::ReadText(data + "users.dat"), "users");
  EXPECT_EQ(test::ReadText(inst.root + "themes/odd/text/users.dat"), "users");
  EXPECT_EQ(NameCount(data + "users.dat"), 1u);
  EXPECT_TRUE(test::Exists("kelvor.dat"));
  EXPECT_TRUE(test::Exists(inst.root + "themes/odd/theme.ini"));
}

// Old directories outside the installation (named directly, or through a link inside it) are copied from but never
// emptied; one inside it named through a link to the root is emptied and removed.
TEST(ThemeData, NeverEmptiesDirectoriesOutsideTheInstallation) {
  ThemeInstallation inst;
  const std::string& r = inst.root;
  char templ[] = "/tmp/kelvor-outside-XXXXXX";
  const std::string outside = std::string(::mkdtemp(templ)) + "/";
  const std::string alias = outside + "board";  // the installation root under another name
  fs::create_directory_symlink(fs::path(r).parent_path(), alias);
  fs::create_directories(outside + "linked");
  fs::create_directory_symlink(outside + "linked", r + "menus");
  inst.Themes({{"Default", outside + "text/", r + "menus/", alias + "/scripts/"}});
  inst.OldFile(outside + "text/etc.ans", "outside");
  inst.OldFile(outside + "linked/main.mnu", "linked");
  inst.OldFile(r + "scripts/s.mps", "script");
  inst.OldFile(inst.data + "Default.txt");

  auto run = test::RunCaptured(ConvertThemeData);
  ASSERT_TRUE(run.result);
  EXPECT_NE(run.output.find("   - Updating/removing old theme data\n"
                            "Not removed, it is outside the installation: " +
                            outside +
                            "text/\n"
                            "Not removed, it is outside the installation: " +
                            r + "menus/\n\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(test::ReadText(outside + "text/etc.ans"), "outside");
  EXPECT_EQ(test::ReadText(outside + "linked/main.mnu"), "linked");
  EXPECT_EQ(test::ReadText(r + "themes/default/text/etc.ans"), "outside");
  EXPECT_EQ(test::ReadText(r + "themes/default/menus/main.mnu"), "linked");
  EXPECT_EQ(test::ReadText(r + "themes/default/scripts/s.mps"), "script");
  EXPECT_FALSE(test::Exists(r + "scripts"));
  fs::remove_all(outside);
}

// theme.dat missing: nothing to convert, and the rung still erases default.bak and stamps 1.12 A44.
TEST(ThemeData, MissingThemeFileStillStampsTheRung) {
  ThemeInstallation inst;
  test::WriteText(inst.data + "default.bak", "old");
  Ladder ladder;
  for (const Rung& rung : StandardLadder().rungs)
    if (!rung.accepts.empty() && rung.accepts.back() == "1.12 A43") ladder.rungs.push_back(rung);
  ASSERT_EQ(ladder.rungs.size(), 1u);

  std::string out;
  int code;
  {
    StringConsole console(out);
    const char* argv[] = {"kelvor-upgrade"};
    code = RunUpdater(1, argv, ladder, ProcessFileSystem(), console, test::RungTransaction());
  }
  EXPECT_EQ(code, 0);
  const std::string expected =
      "- Converting theme data (" + inst.root + ":" + inst.data + ")\n\nCannot open themes\n\n";
  EXPECT_NE(out.find("v1.12 A43\nLatest data file revision is..: v1.12 A47\n\n" + expected + "Complete!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(test::ReadText("kelvor.dat").substr(0, 9), std::string("\x08"
                                                                   "1.12 A44"));
  EXPECT_FALSE(test::Exists(inst.data + "default.bak"));
  EXPECT_TRUE(test::Exists(inst.root + "themes"));
}

// Failures to read or write that the run cannot go on from: the rung stops and nothing is committed.
TEST(ThemeData, InputOutputFailuresStopTheRung) {
  struct Case {
    const char* what;
    std::function<void(ThemeInstallation&)> arrange;
    std::string lastLine;
  };
  const Case cases[] = {
      {"theme.dat cannot be opened",
       [](ThemeInstallation& i) {
         fs::remove(i.data + "theme.dat");
         fs::create_directory(i.data + "theme.dat");
       },
       "Cannot open themes"},
      {"themes directory cannot be created", [](ThemeInstallation& i) { test::WriteText(i.root + "themes", ""); },
       "Cannot create themes directory"},
      {"a copy cannot be written",
       [](ThemeInstallation& i) { fs::create_directories(i.root + "themes/one/text/a.ans.kvtmp"); },
       "UNABLE TO COPY {root}t/a.ans TO {root}themes/one/text/a.ans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThemeInstallation inst;
    const std::string r = inst.root;
    inst.Themes({{"One", r + "t/", r + "t/", r + "t/"}});
    inst.OldFile(r + "t/a.ans");
    c.arrange(inst);
    auto run = test::RunCaptured(ConvertThemeData);
    EXPECT_FALSE(run.result);
    EXPECT_TRUE(run.ioFailed);
    std::string last = c.lastLine;
    for (size_t at; (at = last.find("{root}")) != std::string::npos;) last.replace(at, 6, r);
    ASSERT_GE(run.output.size(), last.size() + 1);
    EXPECT_EQ(run.output.substr(run.output.size() - last.size() - 1), last + "\n");
    EXPECT_TRUE(test::Exists(r + "t/a.ans"));
    EXPECT_FALSE(test::Exists(r + "themes/one/text/a.ans"));
  }
}

// A theme directory that cannot be created ends the process with exit code 1, nothing of the rung committed.
TEST(ThemeData, UncreatableThemeDirectoryEndsTheRunWithCode1) {
  ThemeInstallation inst;
  const std::string r = inst.root;
  inst.Themes({{"Default", r + "t/", r + "t/", r + "t/"}});
  inst.OldFile(r + "t/a.ans");
  inst.OldFile(inst.data + "Default.txt");
  test::WriteText(r + "themes/default", "a file in the way");

  FILE* p = ::popen((std::string(KELVOR_UPGRADE_BIN) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string tail = "- Converting theme data (" + r + ":" + inst.data + ")\n\n    - Converting: Default\n" +
                           "Unable to create directory structure at: " + r + "themes/default/\n" +
                           "kelvor-upgrade: cannot create directory " + r + "themes/default/: File exists\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(test::ReadText("kelvor.dat").substr(0, 9), std::string("\x08"
                                                                   "1.12 A43"));
  for (const char* kept : {"t/a.ans", "data/Default.txt", "data/theme.dat"}) EXPECT_TRUE(test::Exists(r + kept));
}

// The regular files below root.
std::set<std::string> FilesBelow(const std::string& root) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) found.insert(e.path().string());
  return found;
}

// The bytes a run staged: the new files below root that are no second name of another.
int64_t StagedBytes(const std::string& root, const std::set<std::string>& before) {
  int64_t bytes = 0;
  for (const std::string& path : FilesBelow(root))
    if (before.count(path) == 0 && NameCount(path) == 1) bytes += static_cast<int64_t>(fs::file_size(path));
  return bytes;
}

// New files below root that share their bytes with an old file.
size_t SecondNames(const std::string& root, const std::set<std::string>& before) {
  size_t names = 0;
  for (const std::string& path : FilesBelow(root)) names += before.count(path) == 0 && NameCount(path) > 1;
  return names;
}

struct ThemePlan {
  int64_t bytes = 0;  // what its writes and the configuration record add up to
  PlanItems items;
  size_t Count(PlanItem::Kind kind) const {
    return static_cast<size_t>(
        std::count_if(items.begin(), items.end(), [kind](const PlanItem& i) { return i.kind == kind; }));
  }
  const PlanItem* Find(PlanItem::Kind kind, const std::string& path) const {
    for (const PlanItem& i : items)
      if (i.kind == kind && i.path == path) return &i;
    return nullptr;
  }
};

ThemePlan PlanOfThemeRung() {
  Planner planner(ProcessFileSystem(), test::Header());
  PlanThemeData(planner);
  ThemePlan plan;
  plan.items = planner.EndRung("1.12 A44");
  for (const PlanItem& i : plan.items)
    if ((i.kind == PlanItem::Kind::kWrites || i.kind == PlanItem::Kind::kConfigRecord) && i.bytes > 0)
      plan.bytes += i.bytes;
  return plan;
}

// A small vfat file system (no hard links) mounted on a directory of its own; Root() is empty where none can be
// made here, and Missing() says what is missing for it.
class VfatMount {
 public:
  VfatMount() {
    if (::geteuid() != 0) {
      missing_ = "needs root to mount a vfat file system";
      return;
    }
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) {
      missing_ = "needs mkfs.vfat (Debian's dosfstools) to make a vfat file system";
      return;
    }
    char templ[] = "/tmp/kelvor-vfat-XXXXXX";
    if (::mkdtemp(templ) == nullptr) {
      missing_ = "cannot make a directory in /tmp for the vfat file system";
      return;
    }
    base_ = templ;
    const std::string image = base_ + "/fs.img", point = base_ + "/mnt", errors = base_ + "/mount.err";
    fs::create_directory(point);
    const std::string make = "truncate -s 16M " + image + " && mkfs.vfat " + image + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      missing_ = "mkfs.vfat could not make a file system image in " + base_;
      return;
    }
    if (std::system(("mount -o loop " + image + " " + point + " 2>" + errors).c_str()) == 0) {
      mounted_ = point;
      return;
    }
    const std::string kernel = test::ReadText("/proc/filesystems");
    if (kernel.find("\tvfat\n") == std::string::npos) {
      missing_ = "the kernel has no vfat file system (none in /proc/filesystems)";
    } else {
      const std::string said = test::ReadText(errors);
      missing_ = "a vfat image could not be mounted on a loop device: " + said.substr(0, said.find('\n'));
    }
  }
  ~VfatMount() {
    if (!mounted_.empty()) ::umount(mounted_.c_str());
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  std::string Root() const { return mounted_.empty() ? std::string() : mounted_ + "/"; }
  const std::string& Missing() const { return missing_; }

 private:
  std::string base_, mounted_, missing_;
};

// The plan of the theme rung against its run, for a theme below `r`: moved (its old files take second names), kept
// with a big file (copied from the start, as its old files stay), or on a file system without hard links (copied).
// The bytes the plan writes cover what the run staged, and its second names are the run's.
void ExpectPlanCoversTheRun(const std::string& what, bool kept, bool withoutLinks, const std::string& under = {}) {
  SCOPED_TRACE(what);
  ThemeInstallation inst(under);
  const std::string& r = inst.root;
  inst.Themes({{"Blue", r + "btext/", r + "bmenus/", kept ? r + "missing/" : r + "bscripts/"}});
  inst.OldFile(r + "btext/big.ans", std::string(kept ? 1 << 20 : 1 << 16, 'b'));
  inst.OldFile(r + "bmenus/main.mnu", "menu");
  if (!kept) inst.OldFile(r + "bscripts/start.mps", "script");
  inst.OldFile(inst.data + "Blue.txt", "002 Same\n004 Own\n");

  const ThemePlan plan = PlanOfThemeRung();
  const std::set<std::string> before = FilesBelow(r);
  auto run = test::RunCaptured(ConvertThemeData, false);
  ASSERT_TRUE(run.result) << run.output;
  EXPECT_GE(plan.bytes, StagedBytes(r, before));
  EXPECT_EQ(plan.Count(PlanItem::Kind::kLinks), SecondNames(r, before));
  const PlanItem* big = plan.Find(PlanItem::Kind::kWrites, r + "themes/blue/text/big.ans");
  if (kept || withoutLinks) {
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->source, r + "btext/big.ans");
    EXPECT_EQ(big->bytes, static_cast<int64_t>(fs::file_size(r + "btext/big.ans")));
  } else {
    EXPECT_NE(plan.Find(PlanItem::Kind::kLinks, r + "themes/blue/text/big.ans"), nullptr);
    EXPECT_NE(plan.Find(PlanItem::Kind::kErases, r + "btext/big.ans"), nullptr);
    EXPECT_NE(plan.Find(PlanItem::Kind::kRemovesDirectory, r + "btext"), nullptr);
    EXPECT_NE(plan.Find(PlanItem::Kind::kErases, inst.data + "theme.dat"), nullptr);
  }
  if (kept) {
    ASSERT_EQ(plan.Count(PlanItem::Kind::kSkips), 1u);
    const std::string& skip = std::find_if(plan.items.begin(), plan.items.end(), [](const PlanItem& i) {
                                return i.kind == PlanItem::Kind::kSkips;
                              })->text;
    EXPECT_EQ(skip, "The theme \"Blue\": the directory \"" + r +
                        "missing/\" does not exist: a run prints \"Error "
                        "copying files. You may need to restore backup\" and keeps its old files");
    EXPECT_EQ(plan.Count(PlanItem::Kind::kErases), 0u);
  }
  // The reduced prompts.txt under the name the run stages it.
  if (!kept) {
    EXPECT_TRUE(std::any_of(plan.items.begin(), plan.items.end(), [&](const PlanItem& i) {
      return i.kind == PlanItem::Kind::kWrites && i.path == r + "themes/blue/prompts.txt" &&
             i.staged == StagedNameFor(r + "themes/blue/prompts.txt.reduced") && i.bytes == 9;
    }));
  }
  test::RungTransaction().Discard();
}

TEST(ThemeData, PlanCoversWhatTheRunStages) {
  ExpectPlanCoversTheRun("moved", false, false);
  ExpectPlanCoversTheRun("kept with a big file", true, false);
}

TEST(ThemeData, PlanCoversWhatTheRunStagesWithoutHardLinks) {
  VfatMount vfat;
  if (vfat.Root().empty()) GTEST_SKIP() << vfat.Missing();
  ExpectPlanCoversTheRun("on a file system without hard links", false, true, vfat.Root());
}

// text with every mention of root (a directory ending with "/") written as "{root}/".
std::string WithoutRoot(std::string text, const std::string& root) {
  for (size_t at = 0; (at = text.find(root, at)) != std::string::npos;) text.replace(at, root.size(), "{root}/");
  return text;
}

// Every name below root (but the journal), with what it holds: a directory, or a file's bytes and its number of
// names.
std::map<std::string, std::string> TreeBelow(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().string().substr(root.size());
    if (name == "kelvor.jnl") continue;
    tree[name] = e.is_directory()
                     ? "directory"
                     : WithoutRoot(test::ReadText(e.path()), root) + " (" + std::to_string(NameCount(e.path())) + ")";
  }
  return tree;
}

// The run's own plan of the theme rung works the moves out as the conversion does, and hands them over where no
// move sees what the earlier ones stage: the conversion carrying them out prints and builds what it does working
// them out as it copies. Where one does see them (a new directory two themes share, an old directory that is the
// root, in the themes tree, or not there yet), nothing is handed over. The check's plan never hands anything over.
TEST(ThemeData, RunCarriesOutTheMovesItsPlanWorkedOut) {
  struct Case {
    const char* what;
    bool handedOver;
    std::function<void(const ThemeInstallation&)> board;
  };
  const auto plainThemes = [](const ThemeInstallation& inst) {
    const std::string& r = inst.root;
    inst.Themes({{"Default", r + "text/", r + "menus/", r + "scripts/"},
                 {"Other", r + "text2/", r + "menus2/", r + "scripts/"}});
    for (const char* file : {"text/welcome.ans", "text/drix", "text/.hidden", "menus/main.mnu", "menus/sub/in.mnu",
                             "scripts/shared.mps", "text2/other.ans", "menus2/other.mnu"})
      inst.OldFile(r + file, file);
    fs::create_directories(r + "keep");
    fs::create_hard_link(r + "text2/other.ans", r + "keep/other.ans");  // a file of two names is copied
    inst.OldFile(inst.data + "Default.txt", "001 Mine\n002 Same\n");
    inst.OldFile(inst.data + "Other.txt", "002 Same\n");
  };
  const Case cases[] = {
      {"themes of their own directories", true, plainThemes},
      {"a new directory two themes share", false,
       [](const ThemeInstallation& inst) {
         const std::string& r = inst.root;
         inst.Themes({{"Default", r + "t1/", r + "m1/", r + "s1/"}, {"default", r + "t2/", r + "m2/", r + "s2/"}});
         for (const char* file : {"t1/a.ans", "m1/a.mnu", "s1/a.mps", "t2/a.ans", "m2/b.mnu", "s2/b.mps"})
           inst.OldFile(r + file, file);
         inst.OldFile(inst.data + "Default.txt", "001 One\n");
         inst.OldFile(inst.data + "default.txt", "001 Two\n");
       }},
      {"an old directory that is the root", false,
       [](const ThemeInstallation& inst) {
         const std::string& r = inst.root;
         inst.Themes({{"Default", r + "text/", r + "menus/", r + "scripts/"}, {"Odd", r + "t/", r, r + "s/"}});
         for (const char* file : {"text/drix", "menus/m.mnu", "scripts/s.mps", "t/a.ans", "s/b.mps"})
           inst.OldFile(r + file, file);
         inst.OldFile(inst.data + "Default.txt", "001 One\n");
         inst.OldFile(inst.data + "Odd.txt", "001 Two\n");
       }},
      {"an old directory in the themes tree", false,
       [](const ThemeInstallation& inst) {
         const std::string& r = inst.root;
         inst.Themes({{"Default", r + "text/", r + "menus/", r + "themes/"}});
         for (const char* file : {"text/a.ans", "menus/m.mnu", "themes/old.txt"}) inst.OldFile(r + file, file);
         inst.OldFile(inst.data + "Default.txt", "001 One\n");
       }},
      {"an old directory not there", false,
       [](const ThemeInstallation& inst) {
         const std::string& r = inst.root;
         inst.Themes({{"Default", r + "text/", r + "menus/", r + "missing/"}});
         for (const char* file : {"text/a.ans", "menus/m.mnu"}) inst.OldFile(r + file, file);
         inst.OldFile(inst.data + "Default.txt", "001 One\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same board twice: the conversion with the run's plan handed over, and the conversion on its own.
    std::string output[2];
    std::map<std::string, std::string> tree[2];
    for (const bool planned : {true, false}) {
      ThemeInstallation inst;
      c.board(inst);
      Planner check(ProcessFileSystem(), test::Header());
      PlanThemeData(check);
      EXPECT_EQ(check.TakeHandOver(), nullptr);
      Planner planner(ProcessFileSystem(), test::Header());
      planner.ForTheRun();
      PlanThemeData(planner);
      std::unique_ptr<WorkedOut> worked = planner.TakeHandOver();
      if (planned) {
        EXPECT_EQ(worked != nullptr, c.handedOver);
      }
      auto run = test::RunCaptured([&](kelvor::Run& r) {
        r.workedOut = planned ? worked.get() : nullptr;
        return ConvertThemeData(r);
      });
      ASSERT_TRUE(run.result) << run.output;
      output[planned] = WithoutRoot(run.output, inst.root);
      tree[planned] = TreeBelow(inst.root);
    }
    EXPECT_EQ(output[true], output[false]);
    EXPECT_EQ(tree[true], tree[false]);
  }
}

}  // namespace
}  // namespace kelvor
