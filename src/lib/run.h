// What a conversion works with: the configuration header of the run (the installation's directories), the
// transaction of the rung it stages its changes into, the file system and the console it prints its lines on. The
// driver owns all four and hands them to every conversion of a rung.
#pragma once

#include <string>
#include <string_view>

#include "lib/config_header.h"
#include "lib/console.h"

namespace kelvor {

class FileSystem;
class Transaction;
struct WorkedOut;

struct Run {
  const ConfigHeader& header;
  Transaction& transaction;
  FileSystem& files;
  Console& console;
  // What the step's plan worked out for this conversion (lib/plan.h), or null: the conversion works it out itself.
  // Set by the driver for the one conversion it belongs to.
  WorkedOut* workedOut = nullptr;

  std::string SystemPath() const { return header.SystemPath(); }
  std::string DataPath() const { return header.DataPath(); }

  // A file could not be read or written completely: prints the line (if any), marks the rung's transaction failed
  // so that nothing of the rung commits, and returns false.
  bool IoFailure(std::string_view line = {});
};

}  // namespace kelvor
