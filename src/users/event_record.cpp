// Rung 1.12 A37: event.dat from 412-byte into 640-byte records, numbered from 1 in file order.
#include "users/event_record.h"

#include <string>

#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"

namespace kelvor {
namespace {

constexpr uint32_t kEventNumber = 0;  // int32, counted by the conversion

// Old offset -> new offset. Old byte 374 and old bytes 381-411 are dropped.
constexpr MoveRow kEventRows[] = {
    Raw(0, 4, 1),
    Text(1, 40, 6, 40),
    Raw(42, 47, 1),
    Raw(43, 48, 2),
    Raw(45, 50, 7),                     // seven 1-byte fields
    Repeat(Text(52, 160, 57, 160), 2),  // two texts
    Text(213, 160, 379, 160),           // a third, as a copy of the second
    Raw(375, 540, 1),
    Raw(376, 547, 4),
    Raw(380, 551, 1),
};
constexpr auto kEventMoves = MoveTable<kOldEventSize, kEventSize, kEventRows>();

// The conversion as its run and its plan read it.
RecordFileConversion ConvertEventsFile(const ConfigHeader& header) {
  const std::string dataPath = header.DataPath();
  return {
      .label = "Updating Event records to 1.12 : ",
      .oldPath = dataPath + "event.dat",
      .newPath = dataPath + "event.new",
      .oldSize = kOldEventSize,
      .newSize = kEventSize,
      .notFoundText = "File not found",
      .openFailText = "UNABLE TO OPEN DATA FILE",
      .createFailText = "UNABLE TO CREATE EVENT.NEW",
      .readFailText = "UNABLE TO READ EVENT.DAT",
      .writeFailText = "UNABLE TO WRITE EVENT.NEW",
      .convert =
          [](const uint8_t* oldRec, uint8_t* newRec, uint32_t number) {
            ApplyMoves(kEventMoves, oldRec, newRec);
            PutU32(newRec + kEventNumber, number);
          },
  };
}

}  // namespace

Outcome ConvertEvents(Run& run) { return RunRecordFileConversion(run, ConvertEventsFile(run.header)); }

void PlanEvents(Planner& planner) { PlanRecordFileConversion(planner, ConvertEventsFile(planner.Header())); }

}  // namespace kelvor
