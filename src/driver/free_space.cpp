#include "driver/free_space.h"

namespace kelvor {

void CheckFreeSpace(const Run& /*run*/, const Ladder& /*ladder*/, std::vector<Finding>& /*findings*/) {}

}  // namespace kelvor
