#include <signal.h>

#include "driver/ladder.h"
#include "driver/run_record.h"
#include "driver/updater.h"
#include "lib/console.h"
#include "lib/posix_file_system.h"
#include "lib/transaction.h"

int main(int argc, char** argv) {
  kelvor::EnsureStandardDescriptors();
  // Output nobody reads any more (stdout piped into head) must not end the run part-way: it is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  // Every run leaves its start, its commits, a stop and its end in syslog.
  kelvor::RunRecord::Keep();
  // The transaction the rungs stage their changes in, one after the other.
  kelvor::Transaction transaction(kelvor::ProcessFileSystem());
  return kelvor::RunUpdater(argc, argv, kelvor::StandardLadder(), kelvor::ProcessFileSystem(), kelvor::ProcessConsole(),
                            transaction);
}
