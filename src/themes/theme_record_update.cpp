// Rung 1.12 A3: theme.dat from the 768-byte 1.12 A3 records to the 576-byte 1.12 A19 ThemeRecord. The new file is
// written as theme.new and takes the place of theme.dat in one rename at the rung's commit, so a failed write leaves
// the themes as they were.
#include "themes/theme_record_update.h"

#include <cstring>

#include "lib/config_header.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"
#include "themes/theme_record.h"

namespace kelvor {
namespace {

// One row per field of the A3 record that the A19 record keeps (old offset, new offset).
constexpr MoveRow kThemeA19Rows[] = {
    Raw(0, 0, 4),                     // Flags, all 32 bits
    Text(4, 20, 4, 20),               // FileName
    Text(25, 40, 25, 40),             // Name
    Repeat(Text(66, 80, 66, 80), 4),  // TextPath, MenuPath, ScriptPath, the text at 309
    Raw(390, 390, 3),                 // carried bytes
    Raw(393, 393, 1),                 // TextColor
    Raw(394, 394, 1),                 // FillColor
    Raw(395, 395, 1),                 // FillChar
    Raw(396, 396, 1),                 // PassChar
    Raw(398, 402, 1),                 // FileTagChar (old byte 397 is dropped)
    Raw(399, 403, 2),                 // carried bytes
    Raw(401, 405, 1),                 // NewMsgChar
    Raw(402, 406, 1),                 // NewVoteChar
    Repeat(Raw(403, 407, 13), 4),     // bars 1 to 4 -> Bar_Voting, Bar_File, Bar_Msg, Bar_Gallery
    Raw(468, 459, 13),                // bar 6 -> Bar_Viewer (bar 5 is dropped)
    Raw(559, 472, 10),                // Colors
    Raw(569, 482, 1),                 // carried byte
    Raw(570, 483, 1),                 // box Frame -> Box1.Frame
    Repeat(Raw(571, 485, 1), 4),      // box Attr1 to Attr4
    Raw(575, 489, 1),                 // box Shadow
    Raw(576, 490, 1),                 // box ShadowAttr
    Raw(577, 491, 1),                 // box HeaderAttr
    Raw(578, 493, 1),                 // box OKAttr
    Raw(579, 494, 1),                 // box TextAttr
};
constexpr auto kThemeA19Moves = MoveTable<kOldThemeRecordSize, kThemeRecordSize, kThemeA19Rows>();

// Bytes 397 to 401, new in A19.
constexpr uint8_t kFixed397[5] = {0, 93, 9, 91, 9};

// The fields the A19 update gives every theme, after the moves.
void FillNewThemeFields(ThemeRecord& r) {
  std::memcpy(r.Fixed397, kFixed397, sizeof kFixed397);

  BoxStyle& box = r.Box1;
  box.Unused1 = 0;
  box.HeaderType = 0;
  box.BarLow = 113;
  box.BarLowKey = 127;
  box.BarHigh = 30;
  box.BarHighKey = 31;

  // Box 2 is a box of its own look; byte 1, Shadow, ShadowAttr and OKAttr stay those of box 1.
  r.Box2 = box;
  r.Box2.Frame = 1;
  r.Box2.Attr1 = 9;
  r.Box2.Attr2 = 1;
  r.Box2.Attr3 = 9;
  r.Box2.Attr4 = 9;
  r.Box2.HeaderAttr = 11;
  r.Box2.HeaderType = 0;
  r.Box2.TextAttr = 7;
  r.Box2.BarLow = 7;
  r.Box2.BarLowKey = 15;
  r.Box2.BarHigh = 31;
  r.Box2.BarHighKey = 27;

  r.Box3 = box;
  r.Box4 = box;
}

}  // namespace

void ConvertThemeRecordToA19(const uint8_t* oldRec, uint8_t* newRec) {
  ApplyMoves(kThemeA19Moves, oldRec, newRec);
  ThemeRecord r = ThemeRecord::FromBytes(newRec);
  FillNewThemeFields(r);
  r.ToBytes(newRec);
}

ThemeRecordsAsOfA19::ThemeRecordsAsOfA19(FileSystem& files, std::string_view startRevision)
    : a3Layout_(startRevision == "1.10 A11" || startRevision == "1.12 A3"),
      in_(files, (a3Layout_ ? kOldThemeRecordSize : kThemeRecordSize) * 16) {}

bool ThemeRecordsAsOfA19::Next(ThemeRecord& record) {
  uint8_t bytes[kOldThemeRecordSize], converted[kThemeRecordSize] = {};
  if (!in_.ReadRecord(bytes, a3Layout_ ? kOldThemeRecordSize : kThemeRecordSize)) return false;
  if (a3Layout_) ConvertThemeRecordToA19(bytes, converted);
  record = ThemeRecord::FromBytes(a3Layout_ ? converted : bytes);
  return true;
}

namespace {

// The conversion as its run and its plan read it.
RecordFileConversion UpdateThemeRecordsFile(const ConfigHeader& header) {
  const std::string data = header.DataPath();
  return {
      .label = "Updating Theme definitions: 1.10 -> 1.12 : ",
      .oldPath = data + "theme.dat",
      .newPath = data + "theme.new",
      .oldSize = kOldThemeRecordSize,
      .newSize = kThemeRecordSize,
      .notFoundText = "Unable to open theme.dat",
      .openFailText = "Unable to open theme.dat",
      .createFailText = "UNABLE TO CREATE THEME.NEW",
      .readFailText = "UNABLE TO READ THEME.DAT",
      .writeFailText = "UNABLE TO WRITE THEME.NEW",
      .convert = [](const uint8_t* oldRec, uint8_t* newRec, uint32_t) { ConvertThemeRecordToA19(oldRec, newRec); },
      .doneText = "DONE",
      // The revision stays at 1.12 A3; the board's own exit code for this case is 0.
      .openFailedExitCode = 0,
  };
}

}  // namespace

Outcome UpdateThemeRecords(Run& run) { return RunRecordFileConversion(run, UpdateThemeRecordsFile(run.header)); }

void PlanThemeRecords(Planner& planner) { PlanRecordFileConversion(planner, UpdateThemeRecordsFile(planner.Header())); }

}  // namespace kelvor
