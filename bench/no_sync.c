/* Preload library for the whole-run benchmark (bench/whole_run.py --durability): every call that makes data
 * durable returns at once, so that a run with it shows what durability costs. Never for real installations. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}

int sync_file_range(int fd, off64_t at, off64_t n, unsigned int flags) {
  (void)fd;
  (void)at;
  (void)n;
  (void)flags;
  return 0;
}
