/*
 * Describes the users.dat to users.new rewrite that both user conversions share; the caller runs
 * or plans it, so nothing is opened here.
 */
#include "users/user_record.h"

namespace kelvor {

RecordFileConversion UserFileConversion(const std::string& dataPath,
                                        void (*convert)(const uint8_t* oldRec, uint8_t* newRec)) {
  // File names are appended directly, so dataPath must end in a slash. The lambda copies convert
  // and drops the third argument.
  return {
      .label = "Updating User records to 1.12 : ",
      .oldPath = dataPath + "users.dat",
      .newPath = dataPath + "users.new",
      .oldSize = kUserRecordSize,
      .newSize = kUserRecordSize,
      .notFoundText = "No database found",
      .openFailText = "UNABLE TO OPEN USERS.DAT",
      .createFailText = "UNABLE TO CREATE USERS.NEW",
      .readFailText = "UNABLE TO READ USERS.DAT",
      .writeFailText = "UNABLE TO WRITE USERS.NEW",
      .convert = [convert](const uint8_t* oldRec, uint8_t* newRec, uint32_t) { convert(oldRec, newRec); },
  };
}

}  // namespace kelvor
