#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "driver/ladder.h"
#include "driver/lost_output.h"
#include "driver/options.h"
#include "driver/run_record.h"
#include "driver/updater.h"
#include "lib/console.h"
#include "lib/posix_file_system.h"
#include "lib/transaction.h"

int main(int argc, char** argv) {
  // A standard output the caller closed gets /dev/null in its place (no file the run opens may take its number);
  // what is printed there is lost all the same.
  const bool stdoutClosed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0;
  kelvor::EnsureStandardDescriptors();
  kelvor::StdoutConsole& console = kelvor::ProcessConsole();
  if (stdoutClosed) console.StartedClosed();
  // Output nobody reads any more (stdout piped into head) must not end the run part-way: the write fails, and the run
  // says at its end that its output was lost.
  ::signal(SIGPIPE, SIG_IGN);
  // Every run leaves its start, its commits, a stop and its end in syslog.
  kelvor::RunRecord::Keep();
  // The transaction the rungs stage their changes in, one after the other.
  kelvor::Transaction transaction(kelvor::ProcessFileSystem());
  const int exitCode =
      kelvor::RunUpdater(argc, argv, kelvor::StandardLadder(), kelvor::ProcessFileSystem(), console, transaction);
  return kelvor::EndOutput(console, kelvor::AnswersOnStandardOutput(argc, argv), exitCode);
}
