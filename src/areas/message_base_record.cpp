// The message base record of 1.12 A39: a 2-byte value moves to the front, the name widens to 60 characters, the
// fourth and fifth 31-byte texts trade places, a 16-bit number widens to 32 bits, three stretches of old bytes are
// dropped and the packed date becomes a UnixTime.
#include "areas/message_base_record.h"

#include "areas/base_records.h"
#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/dates.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"

namespace kelvor {
namespace {

// One row per field of the old record, in its order. Old bytes 238, 397-427 and 611-639 have no row: they are
// dropped. The date at 560 is not moved but converted (below).
constexpr MoveRow kMessageBaseRows[] = {
    Text(0, 40, 2, 60),  // name, widened
    Text(41, 13, 63, 13),
    Text(55, 60, 77, 60),
    Text(116, 40, 138, 40),             // FileName
    Text(157, 80, 179, 80),             // Path
    Raw(239, 260, 3),                   // three single bytes
    Repeat(Text(242, 30, 263, 30), 3),  // texts A, B and C
    Text(335, 30, 387, 30),             // text D: becomes the fifth text
    Text(366, 30, 356, 30),             // text E: becomes the fourth text
    Raw(428, 449, 6),                   // six single bytes, same order
    Text(434, 50, 455, 50),
    Repeat(Raw(485, 506, 1), 2),  // ScanDefault1, ScanDefault2
    Raw(487, 508, 2),             // uint16 into a zeroed uint32: zero-extended
    Raw(489, 512, 2),
    Repeat(Text(491, 20, 514, 20), 3),
    Raw(554, 0, 2),  // moves to the front
    Raw(556, 577, 4),
    Text(564, 40, 585, 40),
    Raw(605, 626, 4),
    Raw(609, 630, 2),
};
constexpr auto kMessageBaseMoves = MoveTable<OldMessageBase::kSize, A39MessageBase::kSize, kMessageBaseRows>();

constexpr size_t kOldDate = 560;  // DosDateTime
constexpr size_t kNewDate = 581;  // UnixTime

void ConvertMessageBase(const uint8_t* oldRec, uint8_t* newRec, uint32_t /*number*/) {
  ApplyMoves(kMessageBaseMoves, oldRec, newRec);
  PutI32(newRec + kNewDate, DosDateTimeToUnixTime(GetU32(oldRec + kOldDate)));
}

// The conversion as its run and its plan read it.
RecordFileConversion ConvertMessageBaseRecordsFile(const ConfigHeader& header) {
  const std::string data = header.DataPath();
  return {
      .label = "Updating Message Base records to 1.12 : ",
      .oldPath = data + kMessageBaseFileName,
      .newPath = data + "mbases.new",
      .oldSize = OldMessageBase::kSize,
      .newSize = A39MessageBase::kSize,
      .notFoundText = "No database found",
      .openFailText = "UNABLE TO OPEN MBASES.DAT",
      .createFailText = "UNABLE TO CREATE MBASES.NEW",
      .readFailText = "UNABLE TO READ MBASES.DAT",
      .writeFailText = "UNABLE TO WRITE MBASES.NEW",
      .convert = ConvertMessageBase,
  };
}

}  // namespace

Outcome ConvertMessageBaseRecords(Run& run) {
  return RunRecordFileConversion(run, ConvertMessageBaseRecordsFile(run.header));
}

void PlanMessageBaseRecords(Planner& planner) {
  PlanRecordFileConversion(planner, ConvertMessageBaseRecordsFile(planner.Header()));
}

}  // namespace kelvor
