#include "areas/scan_settings.h"

#include "areas/base_files.h"
#include "areas/base_list.h"
#include "areas/base_records.h"
#include "areas/scan_fill.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/bytes.h"
#include "lib/console.h"
#include "lib/dates.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/file_system.h"
#include "lib/paths.h"
#include "lib/record_io.h"
#include "lib/text.h"
#include "lib/transaction.h"
#include "users/user_record.h"

namespace kelvor {

namespace {

// Sets the N setting bytes at offset 4 of each of count new records: record i takes old record i with the forced
// bytes set while i < kept, the defaults after. N is fixed per kind of base, so that every record is one or two
// moves; with nothing forced the old settings are copied as they are.
template <size_t N>
void FillSettings(const ScanRule& rule, size_t count, size_t kept, const uint8_t* oldRecords, uint8_t* records) {
  constexpr size_t kRecord = 4 + N;
  uint8_t* settings = records + 4;
  const bool anyForced = std::find(rule.forced.begin(), rule.forced.begin() + N, true) != rule.forced.begin() + N;
  if (!anyForced) {
    for (size_t i = 0; i < kept; ++i) std::memcpy(settings + i * kRecord, oldRecords + i * N, N);
  } else {
    // A forced byte is cleared by its mask and takes its default; any other byte is kept as it was. The N bytes
    // are handled as one number (N is at most 8), the same in either byte order.
    static_assert(N <= sizeof(uint64_t));
    uint64_t keepMask = 0, forcedValue = 0;
    for (size_t k = 0; k < N; ++k) {
      uint8_t* keep = reinterpret_cast<uint8_t*>(&keepMask) + k;
      uint8_t* value = reinterpret_cast<uint8_t*>(&forcedValue) + k;
      *keep = rule.forced[k] ? 0x00 : 0xFF;
      *value = rule.forced[k] ? rule.defaults[k] : 0x00;
    }
    for (size_t i = 0; i < kept; ++i) {
      uint64_t value = 0;
      std::memcpy(&value, oldRecords + i * N, N);
      value = (value & keepMask) | forcedValue;
      std::memcpy(settings + i * kRecord, &value, N);
    }
  }
  for (size_t i = kept; i < count; ++i) std::memcpy(settings + i * kRecord, rule.defaults.data(), N);
}

}  // namespace

// The permanent numbers are the same in the scan file of every base of a kind: they are laid out once, and each
// base only sets the settings behind them.
ScanRecords::ScanRecords(size_t settings, const std::vector<int32_t>& users)
    : settings_(settings), users_(users.size()), records_(users.size() * (4 + settings)) {
  for (size_t i = 0; i < users.size(); ++i) PutI32(records_.data() + i * RecordSize(), users[i]);
}

const uint8_t* ScanRecords::Fill(const ScanRule& rule, size_t first, size_t count, size_t kept,
                                 const uint8_t* oldRecords) {
  uint8_t* records = records_.data() + first * RecordSize();
  if (settings_ == kMessageScanSettings)
    FillSettings<kMessageScanSettings>(rule, count, kept, oldRecords, records);
  else
    FillSettings<kFileScanSettings>(rule, count, kept, oldRecords, records);
  return records;
}

namespace {

// The pre-1.12 base records, as far as the scan rules need them.
constexpr size_t kMsgBaseScanDefault1 = OldMessageBase::kScanDefault1;
constexpr size_t kMsgBaseScanDefault2 = OldMessageBase::kScanDefault2;
constexpr size_t kFileBaseScanDefault = OldFileBase::kScanDefault;

// A default of 2 in a message base forces the user's setting to 2.
constexpr uint8_t kForcedScan = 2;

constexpr size_t kMsgSettings = kMessageScanSettings;
constexpr size_t kFileSettings = kFileScanSettings;

ScanRule MessageBaseRule(const uint8_t* base) {
  ScanRule rule;
  rule.size = kMsgSettings;
  rule.defaults[0] = base[kMsgBaseScanDefault1];
  rule.defaults[1] = base[kMsgBaseScanDefault2];
  rule.forced[0] = rule.defaults[0] == kForcedScan;
  rule.forced[1] = rule.defaults[1] == kForcedScan;
  return rule;
}

// The scan date of users without an old record is the time of the conversion. The clock is read once per base:
// the users of one base would otherwise get dates a few seconds apart, which no reader of the date can tell from
// one another in any way that matters (it marks "new since" for files uploaded before the conversion).
ScanRule FileBaseRule(const uint8_t* base) {
  ScanRule rule;
  rule.size = kFileSettings;
  const uint8_t scan = base[kFileBaseScanDefault];
  rule.defaults[0] = scan == 2 ? 1 : scan;
  PutU32(rule.defaults.data() + 1, CurrentDosDateTime());
  return rule;
}

// Reads the permanent number of every whole record of users.dat, in order: four bytes per user instead of reading
// the whole user file again for every base. The records are read a block at a time where their numbers are taken
// from, larger than the file's buffer so that nothing is copied through it; only the last read comes back short.
bool ReadPermanentNumbers(InputFile& users, std::vector<int32_t>& numbers) {
  constexpr size_t kRecordsPerRead = 64;
  ScratchBytes block(kRecordsPerRead * kUserRecordSize);
  for (size_t got = block.size(); got == block.size();) {
    got = users.Read(block.data(), block.size());
    for (size_t at = 0; at + kUserRecordSize <= got; at += kUserRecordSize)
      numbers.push_back(GetI32(block.data() + at));
  }
  return users.Error() == kFileOk;
}

// Users whose old records are read at a time. The new records of all users lie in one buffer, which is written with
// one call once every block is filled (it is larger than the output buffer, so it is written without a copy).
constexpr size_t kUsersPerBlock = 16384;

// True only when nothing at all stands at the scan file's name (a dangling link, or a name that cannot be looked up,
// counts as present). A name holding a zero byte names no file at all.
bool OldScanFileAbsent(FileSystem& files, const std::string& name) {
  if (HasZeroByte(name)) return true;
  FileStatus st;
  const int err = files.StatusOf(name, false, st);
  return err == ENOENT || err == ENOTDIR;
}

// Writes base + ".newscn" with one record per user, staged to replace base + ".scn" at the rung's commit. The old
// scan file is read once, front to back: user n takes old record n - 1 while the file still has whole records.
bool ConvertScanFile(Run& run, const std::string& base, const ScanRule& rule, ScanRecords& records) {
  const std::string oldName = base + ".scn";
  OutputFile out(run.transaction);
  if (out.Create(oldName, base + ".newscn") != kFileOk) {
    // With no old scan file (most often: the base's directory does not exist) the base is skipped and the step goes
    // on. An old file left beside a rung that reads it in the new layout would be misread later: that stops the rung.
    if (!OldScanFileAbsent(run.files, oldName)) return run.IoFailure("CANNOT CREATE NEW SCAN FILE");
    run.console.PrintLine("CANNOT CREATE NEW SCAN FILE");
    return true;
  }

  // Only read here, so a scan file the process may not write still gives up its settings. A user of a base without
  // a scan file gets the defaults; one whose scan file is there but cannot be opened would lose the settings.
  // It is read a block of users at a time, each block larger than its buffer: read where the records are filled
  // from, without a copy through the buffer.
  InputFile old(run.files, 512);
  const uint16_t openCode = old.Open(oldName);
  if (OpenFailedOnAFile(run.files, oldName, openCode)) return run.IoFailure("CANNOT OPEN OLD SCAN FILE");
  bool oldRecords = openCode == kFileOk;

  ScratchBytes oldBlock(kUsersPerBlock * rule.size);
  for (size_t first = 0; first < records.Users(); first += kUsersPerBlock) {
    const size_t count = std::min(kUsersPerBlock, records.Users() - first);
    // The whole old records of this block; after the first missing one every later user gets the defaults.
    size_t kept = 0;
    if (oldRecords) {
      kept = old.Read(oldBlock.data(), count * rule.size) / rule.size;
      if (kept < count) {
        if (old.Error() != kFileOk) return run.IoFailure("CANNOT READ OLD SCAN FILE");
        oldRecords = false;
      }
    }
    records.Fill(rule, first, count, kept, oldBlock.data());
  }
  if (!out.Write(records.Data(), records.Users() * records.RecordSize()) || out.Finish() != kFileOk)
    return run.IoFailure("CANNOT WRITE NEW SCAN FILE");
  return true;
}

// Converts the scan file of every base of list; readFailText when the list cannot be read to its end. A base whose
// FileName leads out of the installation's directories (a `kind`) stops the step.
template <typename RuleOf>
bool ConvertBases(Run& run, BaseList& list, const char* kind, RuleOf ruleOf, ScanRecords records,
                  std::string_view readFailText) {
  BaseFiles base;
  while (list.Next(base)) {
    if (!base.usable) return RefuseBaseFileName(run, kind, base.name, base.stem);
    if (!ConvertScanFile(run, base.stem, ruleOf(list.Record()), records)) return false;
  }
  if (list.ReadFailed()) return run.IoFailure(readFailText);
  return true;
}

}  // namespace

Outcome ConvertScanSettings(Run& run) {
  run.console.Print("Updating Msg/File scan settings to 1.12 : ");
  const std::string data = run.DataPath();
  InputFile users(run.files);
  BaseList msgBases(run.files, data, BaseKind::kMessage, "1.12 A19", OldMessageBase::kSize * 16),
      fileBases(run.files, data, BaseKind::kFile, "1.12 A19", OldFileBase::kSize * 16);
  // A single attempt each, in this order; the first that fails ends the step before anything is touched. One that
  // is there but cannot be opened stops the rung with its name; a missing one (or a directory) fails it quietly.
  auto opened = [&](uint16_t code, const std::string& path, const char* name) {
    if (code != kFileOk && OpenFailedOnAFile(run.files, path, code))
      run.IoFailure(std::string("UNABLE TO OPEN ") + name);
    return code == kFileOk;
  };
  const std::string usersPath = data + "users.dat";
  if (!opened(users.Open(usersPath, true), usersPath, "USERS.DAT") ||
      !opened(msgBases.Open(true), msgBases.Path(), "MBASES.DAT") ||
      !opened(fileBases.Open(true), fileBases.Path(), "FBASES.DAT"))
    return Outcome::Failure();

  std::vector<int32_t> permanentNumbers;
  if (!ReadPermanentNumbers(users, permanentNumbers)) {
    run.IoFailure("UNABLE TO READ USERS.DAT");
    return Outcome::Failure();
  }
  users.Close();

  if (!ConvertBases(run, msgBases, "message base", MessageBaseRule, ScanRecords(kMsgSettings, permanentNumbers),
                    "UNABLE TO READ MBASES.DAT") ||
      !ConvertBases(run, fileBases, "file base", FileBaseRule, ScanRecords(kFileSettings, permanentNumbers),
                    "UNABLE TO READ FBASES.DAT"))
    return Outcome::Failure();

  run.console.PrintLine("OK");
  return Outcome::Success();
}

void PlanScanSettings(Planner& planner) {
  const std::string data = planner.DataPath();
  // The step fails quietly on a list that is not there, and ends before it looks at a scan file.
  for (const char* name : {"users.dat", "mbases.dat", "fbases.dat"})
    if (!planner.Reads(data + name, Access::kReadWrite, IfNot::kFails)) return;
  const int64_t users = planner.SizeOf(data + "users.dat") / static_cast<int64_t>(kUserRecordSize);
  for (const auto& [kind, list, settings] :
       {std::tuple{"message base", BaseKind::kMessage, kMsgSettings}, {"file base", BaseKind::kFile, kFileSettings}}) {
    BaseList bases(planner.Files(), data, list, planner.StartRevision());
    if (bases.Open() != kFileOk) return;
    for (BaseFiles base; bases.Next(base);) {
      if (!base.usable) return PlanRefusedBase(planner, kind, base.name, base.stem);
      const std::string scan = base.stem + ".scn", dir = DirectoryOf(scan);
      FileStatus st;
      // A name with a zero byte names no file: the new one cannot be created, and the base is skipped.
      if (HasZeroByte(scan)) {
        planner.Skips("The base \"" + base.name +
                      "\" names its scan file with a zero byte: the step {step} skips it "
                      "(\"CANNOT CREATE NEW SCAN FILE\")");
        continue;
      }
      // As the step itself decides (OldScanFileAbsent): a name that cannot be looked up stops it.
      const int lookup = planner.Files().StatusOf(CutFileName(scan), false, st);
      if (lookup == ENOENT || lookup == ENOTDIR) {
        // Without an old scan file, a base whose directory is missing or cannot be written is skipped.
        const int err = DirExists(planner.Files(), dir) ? planner.Files().Accessible(dir, W_OK | X_OK) : ENOENT;
        if (err != 0) {
          planner.Skips("The directory " + dir + " of the base \"" + base.stem + "\" " +
                        (err == ENOENT ? std::string("does not exist")
                                       : "cannot be written (" + std::string(std::strerror(err)) + ")") +
                        ": the step {step} skips its scan file (\"CANNOT CREATE NEW SCAN FILE\")");
          continue;
        }
      } else {
        // A regular file's size is what the plan's own look-up (which follows a link) would find.
        if (lookup == 0 && st.kind == FileStatus::Kind::kRegular) planner.Knows(scan, st.size);
        planner.Reads(scan, Access::kRead);
      }
      planner.WritesRecords(scan, users, users * static_cast<int64_t>(4 + settings), base.stem + ".newscn");
    }
  }
}

}  // namespace kelvor
