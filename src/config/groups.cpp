// The group files groups_g.dat and groups_f.dat: rewritten from the 1.10 layout to the 1.12 one on rung 1.10 A11,
// and from the 1.12 layout to the A46 one on rung 1.12 A44. Each new file is staged beside the old one and renamed
// over it in one step at the rung's commit, so the old file stays until the new one is complete.
#include "config/groups.h"

#include <cstdint>
#include <string>
#include <vector>

#include "lib/bytes.h"
#include "lib/console.h"
#include "lib/file_entries.h"
#include "lib/file_errors.h"
#include "lib/record_io.h"
#include "lib/record_moves.h"
#include "lib/text.h"
#include "lib/transaction.h"

namespace kelvor {
namespace {

// 1.10 group record (63 bytes) -> 1.12 group record (67 bytes); GroupIndex is set after the table.
constexpr size_t kGroup110Size = 63;
constexpr size_t kGroup112Size = 67;
constexpr MoveRow kGroup112Rows[] = {
    Text(0, 30, 4, 30),    // first text field
    Text(31, 30, 35, 30),  // second text field
    Raw(62, 66, 1),        // flag
};
constexpr auto kGroup112Moves = MoveTable<kGroup110Size, kGroup112Size, kGroup112Rows>();
constexpr uint32_t kGroupIndex = 0;  // int32: the record's 1-based position in its file

// 1.12 group record (67 bytes) -> A46 group record (206 bytes); GroupFlags is set after the table.
constexpr size_t kGroupA46Size = 206;
constexpr MoveRow kGroupA46Rows[] = {
    Raw(0, 0, 4),           // GroupIndex
    Text(4, 30, 4, 80),     // first text field, with room for longer text
    Text(35, 30, 167, 30),  // second text field
};
constexpr auto kGroupA46Moves = MoveTable<kGroup112Size, kGroupA46Size, kGroupA46Rows>();
constexpr uint32_t kGroup112Flag = 66;    // uint8
constexpr uint32_t kGroupA46Flags = 198;  // uint32 bit set
constexpr uint32_t kGroupFlagSet = 1;     // bit 0: the 1.12 flag was set

void ConvertGroup112(const uint8_t* oldRec, uint8_t* newRec, uint32_t number) {
  ApplyMoves(kGroup112Moves, oldRec, newRec);
  PutI32(newRec + kGroupIndex, static_cast<int32_t>(number));
}

void ConvertGroupA46(const uint8_t* oldRec, uint8_t* newRec, uint32_t) {
  ApplyMoves(kGroupA46Moves, oldRec, newRec);
  PutU32(newRec + kGroupA46Flags, oldRec[kGroup112Flag] != 0 ? kGroupFlagSet : 0);
}

// Rewrites DataPath + fileName record by record; a trailing piece shorter than a record is dropped. A group file
// that is missing (or a directory, a FIFO) is skipped silently. A file that is there but cannot be opened or read,
// or whose new content cannot be written completely, is an I/O failure: the error ends the line, the rung is
// marked, and false is returned (skipped, it would be read in its old layout as the new one after the stamp).
bool RewriteGroupFile(Run& run, const std::string& fileName, size_t oldSize, size_t newSize,
                      void (*convert)(const uint8_t*, uint8_t*, uint32_t)) {
  const std::string path = run.DataPath() + fileName;
  InputFile in(run.files);
  if (const uint16_t code = in.Open(path, true); code != kFileOk)
    return !OpenFailedOnAFile(run.files, path, code) || run.IoFailure("UNABLE TO OPEN " + UpperCaseText(fileName));
  OutputFile out(run.transaction);
  bool written = out.Create(path) == kFileOk;
  std::vector<uint8_t> oldRec(oldSize), newRec(newSize);
  uint32_t number = 0;
  while (written && in.ReadRecord(oldRec.data(), oldSize)) {
    std::fill(newRec.begin(), newRec.end(), 0);
    convert(oldRec.data(), newRec.data(), ++number);
    written = out.Write(newRec.data(), newSize);
  }
  if (written && in.Error() != kFileOk) {
    out.Abandon();
    return run.IoFailure("UNABLE TO READ " + UpperCaseText(fileName));
  }
  if (!written || out.Finish() != kFileOk) {
    out.Abandon();
    return run.IoFailure("UNABLE TO WRITE " + UpperCaseText(fileName));
  }
  return true;
}

}  // namespace

Outcome ConvertGroups110(Run& run) {
  run.console.Print("Updating group data       : 1.10 -> 1.12 : ");
  for (const char* name : {"groups_g.dat", "groups_f.dat"})
    if (!RewriteGroupFile(run, name, kGroup110Size, kGroup112Size, ConvertGroup112)) return Outcome::Failure();
  run.console.PrintLine("DONE");
  return Outcome::Success();
}

void UpdateGroupFileA46(Run& run, const std::string& fileName) {
  RewriteGroupFile(run, fileName, kGroup112Size, kGroupA46Size, ConvertGroupA46);
}

namespace {

void PlanGroupFile(Planner& planner, const std::string& fileName, size_t oldSize, size_t newSize) {
  const std::string path = planner.DataPath() + fileName;
  if (!planner.Reads(path, Access::kReadWrite)) return;
  const int64_t records = planner.SizeOf(path) / static_cast<int64_t>(oldSize);
  planner.WritesRecords(path, records, records * static_cast<int64_t>(newSize));
}

}  // namespace

void PlanGroups110(Planner& planner) {
  for (const char* name : {"groups_g.dat", "groups_f.dat"}) PlanGroupFile(planner, name, kGroup110Size, kGroup112Size);
}

void PlanGroupFileA46(Planner& planner, const std::string& fileName) {
  PlanGroupFile(planner, fileName, kGroup112Size, kGroupA46Size);
}

}  // namespace kelvor
