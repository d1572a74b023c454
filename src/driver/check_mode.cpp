#include "driver/check_mode.h"

#include "driver/free_space.h"

namespace kelvor {

int RunCheck(const Ladder& /*ladder*/, FileSystem& /*files*/, Console& console) {
  console.PrintLine("Check: not yet implemented");
  return 1;
}

}  // namespace kelvor
