#include "config/config_file.h"

#include "driver/config_header.h"
#include "lib/console.h"
#include "lib/file_layer.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {

bool ReadConfigRecord(ConfigRecord& record) {
  record.fill(0);
  InputFile in(kConfigRecordSize);
  if (in.Open(CurrentTransaction().PathFor(kConfigFileName), true) != kFileOk) {
    PrintLine("CANNOT OPEN KELVOR.DAT");
    return false;
  }
  in.Read(record.data(), record.size());
  if (in.Error() != kFileOk) {
    PrintLine("CANNOT READ KELVOR.DAT");
    CurrentTransaction().MarkIoFailure();
    return false;
  }
  // Closed here: the staged copy read from may be the very file the new record is staged into.
  in.Close();
  return true;
}

bool StageConfigRecord(const uint8_t* data, size_t size) {
  OutputFile out(size);
  bool ok = out.Create(kConfigFileName) == kFileOk && out.Write(data, size) && out.Finish() == kFileOk;
  if (!ok) {
    out.Abandon();
    PrintLine("CANNOT WRITE KELVOR.DAT");
    CurrentTransaction().MarkIoFailure();
  }
  return ok;
}

}  // namespace kelvor
