/*
 * Lets a conversion report an I/O failure and return false in one statement.
 */
#include "lib/run.h"

#include "lib/transaction.h"

namespace kelvor {

bool Run::IoFailure(std::string_view line) {
  if (!line.empty()) console.PrintLine(line);
  transaction.MarkIoFailure();
  return false;
}

}  // namespace kelvor
