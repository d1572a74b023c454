// The file base record of 1.12 A39: two texts widen, a new empty text and reserved room are added, and the packed
// date becomes a UnixTime.
#include "areas/file_base_record.h"

#include "areas/base_records.h"
#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/dates.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"

namespace kelvor {
namespace {

// One row per field of the old record, in its order. The date at 459 is not moved but converted (below).
constexpr MoveRow kFileBaseRows[] = {
    Raw(0, 0, 2),
    Text(2, 40, 2, 60),  // name, widened
    Text(43, 60, 63, 60),
    Text(104, 40, 124, 40),  // FileName
    Repeat(Text(145, 20, 165, 20), 2),
    Repeat(Text(187, 30, 207, 30), 6),  // six texts of 31 bytes, same order
    Text(373, 80, 424, 80),
    Raw(454, 505, 1),  // ScanDefault
    Raw(455, 506, 4),
    Raw(463, 514, 1),
    Text(464, 30, 515, 40),  // widened
};
constexpr auto kFileBaseMoves = MoveTable<OldFileBase::kSize, A39FileBase::kSize, kFileBaseRows>();

constexpr size_t kOldDate = 459;  // DosDateTime
constexpr size_t kNewDate = 510;  // UnixTime

void ConvertFileBase(const uint8_t* oldRec, uint8_t* newRec, uint32_t /*number*/) {
  ApplyMoves(kFileBaseMoves, oldRec, newRec);
  PutI32(newRec + kNewDate, DosDateTimeToUnixTime(GetU32(oldRec + kOldDate)));
}

// The conversion as its run and its plan read it.
RecordFileConversion ConvertFileBaseRecordsFile(const ConfigHeader& header) {
  const std::string data = header.DataPath();
  return {
      .label = "Updating File Base records to 1.12 : ",
      .oldPath = data + kFileBaseFileName,
      .newPath = data + "fbases.new",
      .oldSize = OldFileBase::kSize,
      .newSize = A39FileBase::kSize,
      .notFoundText = "No database found",
      .openFailText = "UNABLE TO OPEN FBASES.DAT",
      .createFailText = "UNABLE TO CREATE FBASES.NEW",
      .readFailText = "UNABLE TO READ FBASES.DAT",
      .writeFailText = "UNABLE TO WRITE FBASES.NEW",
      .convert = ConvertFileBase,
  };
}

}  // namespace

Outcome ConvertFileBaseRecords(Run& run) {
  return RunRecordFileConversion(run, ConvertFileBaseRecordsFile(run.header));
}

void PlanFileBaseRecords(Planner& planner) {
  PlanRecordFileConversion(planner, ConvertFileBaseRecordsFile(planner.Header()));
}

}  // namespace kelvor
