// Rung 1.12 A37: servers.dat from 128-byte into 384-byte records; every server gets the web root under SystemPath.
#include "users/server_record.h"

#include <string>

#include "lib/bytes.h"
#include "lib/config_header.h"
#include "lib/paths.h"
#include "lib/record_file_conversion.h"
#include "lib/record_moves.h"

namespace kelvor {
namespace {

constexpr uint32_t kWebRoot = 96;  // Str[80]
constexpr size_t kWebRootCapacity = 80;

// Old offset -> new offset. The old fields at 84, 86 and 92 now come before those of 81-83; old bytes 94-127 are
// dropped.
constexpr MoveRow kServerRows[] = {
    Raw(0, 0, 1),
    Text(1, 19, 1, 19),
    Text(21, 39, 21, 39),
    Raw(61, 61, 1),
    Raw(62, 62, 4),
    Text(66, 6, 66, 8),  // widened
    Repeat(Raw(73, 75, 2), 2),
    Repeat(Raw(77, 79, 1), 2),
    Raw(79, 81, 2),
    Repeat(Raw(81, 87, 1), 3),
    Raw(84, 83, 2),
    Raw(86, 85, 1),
    Raw(87, 90, 2),
    Repeat(Raw(89, 92, 1), 3),
    Raw(92, 86, 1),
    Raw(93, 95, 1),
};
constexpr auto kServerMoves = MoveTable<kOldServerSize, kServerSize, kServerRows>();

// The conversion as its run and its plan read it.
RecordFileConversion ConvertServersFile(const ConfigHeader& header) {
  const std::string dataPath = header.DataPath();
  // The same for every server; a long SystemPath leaves only the field's first 80 characters.
  const std::string webRoot = CutFileName(header.SystemPath() + "webroot" + "/");
  return {
      .label = "Updating Server records to 1.12 : ",
      .oldPath = dataPath + "servers.dat",
      .newPath = dataPath + "servers.new",
      .oldSize = kOldServerSize,
      .newSize = kServerSize,
      .notFoundText = "File not found",
      .openFailText = "UNABLE TO OPEN DATA FILE",
      .createFailText = "UNABLE TO CREATE SERVERS.NEW",
      .readFailText = "UNABLE TO READ SERVERS.DAT",
      .writeFailText = "UNABLE TO WRITE SERVERS.NEW",
      .convert =
          [webRoot](const uint8_t* oldRec, uint8_t* newRec, uint32_t) {
            ApplyMoves(kServerMoves, oldRec, newRec);
            PutStr(newRec + kWebRoot, kWebRootCapacity, webRoot);
          },
  };
}

}  // namespace

Outcome ConvertServers(Run& run) { return RunRecordFileConversion(run, ConvertServersFile(run.header)); }

void PlanServers(Planner& planner) { PlanRecordFileConversion(planner, ConvertServersFile(planner.Header())); }

}  // namespace kelvor
