#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "driver/ladder.h"
#include "driver/updater.h"
#include "lib/console.h"
#include "lib/posix_file_system.h"
#include "lib/transaction.h"

int main(int argc, char** argv) {
  // A closed standard descriptor would be taken by the first data file opened, and the progress lines written into
  // it: each one that is closed gets /dev/null.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  // Output nobody reads any more (stdout piped into head) must not end the run part-way: it is dropped.
  ::signal(SIGPIPE, SIG_IGN);
  // The transaction the rungs stage their changes in, one after the other.
  kelvor::Transaction transaction(kelvor::ProcessFileSystem());
  return kelvor::RunUpdater(argc, argv, kelvor::StandardLadder(), kelvor::ProcessConsole(), transaction);
}
