#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/config_header.h"
#include "driver/ladder.h"
#include "lib/console.h"
#include "lib/file_layer.h"
#include "lib/record_io.h"
#include "lib/staging.h"

namespace kelvor {
namespace {

EndProcessHook endProcessHook = nullptr;

[[noreturn]] void Stop() {
  PrintLine(kStoppedLine);
  EndProcess(1);
}

// Reads the header; false after printing why the run cannot go on.
bool LoadHeader() {
  InputFile config(ConfigHeader::kSize);
  if (config.Open(kConfigFileName, true) != 0) {
    PrintLine("Error opening KELVOR.DAT run this in root Kelvor directory");
    return false;
  }
  ConfigHeader& header = Header();
  header.bytes.fill(0);
  size_t got = config.Read(header.bytes.data(), header.bytes.size());
  if (config.Error() != 0) {
    PrintLine("Error reading KELVOR.DAT, nothing was changed");
    return false;
  }
  if (got < ConfigHeader::kSize) {
    // Too short to hold the header: the paths the conversions need are not there.
    PrintLine("KELVOR.DAT is too short (" + std::to_string(got) +
              " bytes, at least 341 needed): it is damaged, nothing was changed");
    return false;
  }
  return true;
}

// A directory the conversions append file names to: empty (the current directory) or ending with "/", and without
// a zero byte. Otherwise the conversions would make names outside the directory meant (the installation root without
// its "/" followed by "themes" is a sibling of the root) or names that stop at the zero byte.
bool UsableHeaderPath(const char* what, const std::string& path) {
  if (HasZeroByte(path)) {
    PrintLine(std::string("KELVOR.DAT holds a zero byte in the ") + what + ": it is damaged, nothing was changed");
    return false;
  }
  if (!path.empty() && path.back() != '/') {
    PrintLine(std::string("KELVOR.DAT names the ") + what + " \"" + path +
              "\" without a trailing /: it is damaged, nothing was changed");
    return false;
  }
  return true;
}

// Makes the rung's files durable, stamps its revision (when it has one) and applies both together.
void Commit(std::string_view stamp) {
  Transaction& t = CurrentTransaction();
  if (!stamp.empty()) {
    ConfigHeader next = Header();
    next.SetDataVersion(stamp);
    t.WriteAt(kConfigFileName, 0, next.DataVersionBytes());
  }
  if (t.Commit(kJournalFileName) != 0) Stop();
  if (!stamp.empty()) Header().SetDataVersion(stamp);
}

void RunRung(const Rung& rung) {
  Transaction& t = CurrentTransaction();
  t.Discard();
  if (rung.precondition && !rung.precondition()) EndProcess(1);
  bool ok = true;
  for (Conversion convert : rung.conversions) {
    bool result = convert();
    if (t.IoFailed()) {
      // The rung failed (its own lines say what to clean up), and the run cannot go on.
      for (auto line : rung.failureLines) PrintLine(line);
      Stop();
    }
    if (!result && rung.outcomes == Outcomes::kEachMustSucceed) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    for (auto line : rung.failureLines) PrintLine(line);
    t.Discard();
    return;
  }
  if (rung.afterSuccess) rung.afterSuccess();
  Commit(rung.stamp);
}

bool Accepts(const Rung& rung, const std::string& version) {
  for (auto r : rung.accepts)
    if (version == r) return true;
  return false;
}

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

void SetEndProcessHook(EndProcessHook hook) { endProcessHook = hook; }

void EndProcess(int exitCode) {
  CurrentTransaction().Discard();
  std::fflush(stdout);
  if (endProcessHook) endProcessHook(exitCode);
  std::exit(exitCode);
}

int RunUpdater(int argc, const char* const* argv, const Ladder& ladder) {
  PrintLine();
  PrintLine("Kelvor BBS Data File Updater v1.12 A47");
  PrintLine();

  switch (RecoverJournal(kJournalFileName)) {
    case 1:
      PrintLine("Completed the step that an earlier run left unfinished.");
      break;
    case -1:
      PrintLine(kStoppedLine);
      return 1;
    default:
      break;
  }

  if (!LoadHeader()) return 1;
  const std::string version = Header().DataVersion();
  PrintLine("Current data file version.....: v" + version);
  PrintLine("Latest data file revision is..: v" + std::string(kLatestRevision));
  PrintLine();

  const bool passwordMode = argc > 1 && UpperAscii(argv[1]) == "PASSWORD";
  // Every mode but the up-to-date answer appends names to the two directories.
  if ((version != kLatestRevision || (passwordMode && version == "1.12 A40")) &&
      (!UsableHeaderPath("system path", Header().SystemPath()) || !UsableHeaderPath("data path", Header().DataPath())))
    return 1;
  if (passwordMode && version == "1.12 A40") {
    CurrentTransaction().Discard();
    if (ladder.passwordConversion) {
      bool ok = ladder.passwordConversion();
      if (CurrentTransaction().IoFailed()) Stop();
      if (ok)
        Commit({});
      else
        CurrentTransaction().Discard();
    }
    return 0;
  }
  if (version == kLatestRevision) {
    PrintLine("No actions to take, your data files are up to date");
    return 0;
  }

  for (const Rung& rung : ladder.rungs)
    if (Accepts(rung, Header().DataVersion())) RunRung(rung);

  PrintLine();
  PrintLine("Complete!");
  PrintLine();
  PrintLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  PrintLine("      additional steps depending on the version you are upgrading from.");
  return 0;
}

}  // namespace kelvor
