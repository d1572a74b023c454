#include "lib/posix_file_system.h"

namespace kelvor {

FileSystem& ProcessFileSystem() {
  static PosixFileSystem files;
  return files;
}

}  // namespace kelvor
