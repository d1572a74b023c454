// The one door of the program to the file system: every conversion reaches files through the FileSystem of its run.
#pragma once

namespace kelvor {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
};

}  // namespace kelvor
