#include "lib/record_file_conversion.h"

#include <vector>

#include "lib/console.h"
#include "lib/file_layer.h"
#include "lib/record_io.h"
#include "lib/transaction.h"

namespace kelvor {

bool RunRecordFileConversion(const RecordFileConversion& c) {
  Print(c.label);
  InputFile in;
  uint16_t code = in.Open(c.oldPath, true);
  if (code != kFileOk && c.openFailedFatal) {
    PrintLine(c.openFailText);
    c.openFailedFatal();
    return false;
  }
  if (code == kFileNotFound) {
    PrintLine(c.notFoundText);
    return true;
  }
  if (code != kFileOk) {
    PrintLine(c.openFailText);
    return false;
  }
  OutputFile out;
  if (out.Create(c.oldPath, c.newPath) != kFileOk) {
    PrintLine(c.createFailText);
    CurrentTransaction().MarkIoFailure();
    return false;
  }
  std::vector<uint8_t> oldRec(c.oldSize), newRec(c.newSize);
  uint32_t number = 0;
  bool written = true;
  while (in.ReadRecord(oldRec.data(), oldRec.size())) {
    std::fill(newRec.begin(), newRec.end(), 0);
    c.convert(oldRec.data(), newRec.data(), ++number);
    if (!out.Write(newRec.data(), newRec.size())) {
      written = false;
      break;
    }
  }
  if (in.Error() != kFileOk) {
    out.Abandon();
    PrintLine(c.readFailText);
    CurrentTransaction().MarkIoFailure();
    return false;
  }
  if (!written || out.Finish() != kFileOk) {
    out.Abandon();
    PrintLine(c.writeFailText);
    CurrentTransaction().MarkIoFailure();
    return false;
  }
  PrintLine(c.doneText);
  return true;
}

}  // namespace kelvor
