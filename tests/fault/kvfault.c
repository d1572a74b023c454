/* Test-only LD_PRELOAD library: counts the file-mutating calls of the process and, at the N-th one, either kills
 * the process (a power cut) or makes that call, and optionally every later one, fail with an error number (a full
 * disk, a failing device). It can also log every path the process mutates.
 *
 * Environment:
 *   KVF_MODE   count | crash | fail | stop   (default count; stop: the process stops itself with SIGSTOP at the
 *              N-th call, as Ctrl-Z would, and makes the call once it is continued)
 *   KVF_AT     N: the call that crashes or fails (1-based)
 *   KVF_CALLS  comma list of kinds that count: write,open,ftruncate,rename,unlink,mkdir,rmdir,fsync,utime,link,close
 *              (fsync counts fdatasync, syncfs and sync_file_range too)
 *              (default all but close)
 *   KVF_ERRNO  error number for fail mode (default 28, ENOSPC)
 *   KVF_STICKY 1: in fail mode every counted call after the N-th fails too
 *   KVF_STICKY_CALLS  comma list of the kinds that fail after the N-th call (default: every kind that counts), as
 *              a full disk fails what needs room and still erases
 *   KVF_COUNT  file that receives the number of counted calls at exit
 *   KVF_LOG    file that receives one line per mutated path
 *   KVF_TRACE  file that receives one line per counted call: its number, kind and path
 *   KVF_TIME   seconds since 1970: the clock stands still there, so runs at different moments write the same dates
 *   KVF_LINK_MAX  n: pathconf and fpathconf answer n for _PC_LINK_MAX, as a file system without hard links answers 1
 * Only the calls of the main thread count.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { K_WRITE, K_OPEN, K_FTRUNCATE, K_RENAME, K_UNLINK, K_MKDIR, K_RMDIR, K_FSYNC, K_UTIME, K_LINK, K_CLOSE, K_COUNT };
static const char* kNames[K_COUNT] = {"write", "open",  "ftruncate", "rename", "unlink", "mkdir",
                                      "rmdir", "fsync", "utime",     "link",   "close"};

static int gMode; /* 0 count, 1 crash, 2 fail, 3 stop */
static long gAt;
static int gEnabled[K_COUNT];
static int gStickyKinds[K_COUNT];
static int gErrno = ENOSPC;
static int gSticky;
static long gCalls;
static int gReady;
static int gInside;

/* Sets in[k] for each kind the comma list names, and clears it for the others. */
static void Kinds(const char* list, int* in) {
  for (int k = 0; k < K_COUNT; ++k) {
    const char* p = strstr(list, kNames[k]);
    in[k] = p && (p == list || p[-1] == ',');
  }
}

static void Setup(void) {
  if (gReady) return;
  gReady = 1;
  const char* m = getenv("KVF_MODE");
  gMode = m && !strcmp(m, "crash") ? 1 : m && !strcmp(m, "fail") ? 2 : m && !strcmp(m, "stop") ? 3 : 0;
  const char* at = getenv("KVF_AT");
  gAt = at ? atol(at) : 0;
  const char* e = getenv("KVF_ERRNO");
  if (e) gErrno = atoi(e);
  const char* s = getenv("KVF_STICKY");
  gSticky = s && *s == '1';
  const char* calls = getenv("KVF_CALLS");
  for (int k = 0; k < K_COUNT; ++k) gEnabled[k] = calls ? 0 : k != K_CLOSE;
  if (calls) Kinds(calls, gEnabled);
  const char* sticky = getenv("KVF_STICKY_CALLS");
  for (int k = 0; k < K_COUNT; ++k) gStickyKinds[k] = 1;
  if (sticky) Kinds(sticky, gStickyKinds);
}

static void Report(void) __attribute__((destructor));
static void Report(void) {
  const char* out = getenv("KVF_COUNT");
  if (!out) return;
  FILE* f = fopen(out, "w");
  if (!f) return;
  fprintf(f, "%ld\n", gCalls);
  fclose(f);
}

static void LogPath(const char* path, int dirfd) {
  const char* log = getenv("KVF_LOG");
  if (!log || !path || gInside) return;
  gInside = 1;
  char full[PATH_MAX * 2];
  if (path[0] == '/' || dirfd != AT_FDCWD) {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    snprintf(full, sizeof full, "%s/%s", cwd, path);
  }
  FILE* f = fopen(log, "a");
  if (f) {
    fprintf(f, "%s\n", full);
    fclose(f);
  }
  gInside = 0;
}

static void Trace(int kind, const char* path, int fd) {
  const char* trace = getenv("KVF_TRACE");
  if (!trace) return;
  gInside = 1;
  char buf[PATH_MAX];
  if (!path && fd >= 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = 0;
    path = buf;
  }
  FILE* f = fopen(trace, "a");
  if (f) {
    fprintf(f, "%ld %s %s\n", gCalls, kNames[kind], path ? path : "");
    fclose(f);
  }
  gInside = 0;
}

/* The program's writeback thread only starts writeback and syncs files the main thread has written, in an order
 * of its own: its calls are neither counted nor failed, so that the N-th call is the same one in every run. */
static int OnMainThread(void) { return syscall(SYS_gettid) == getpid(); }

/* Returns 0 to go on, -1 when the call must fail (errno set). */
static int Hook(int kind, const char* path, int fd) {
  Setup();
  if (gInside || !gEnabled[kind] || !OnMainThread()) return 0;
  ++gCalls;
  Trace(kind, path, fd);
  if (gMode == 1 && gCalls == gAt) {
    kill(getpid(), SIGKILL);
    pause();
  }
  if (gMode == 3 && gCalls == gAt) kill(getpid(), SIGSTOP);
  if (gMode == 2 && (gCalls == gAt || (gSticky && gStickyKinds[kind] && gAt > 0 && gCalls > gAt))) {
    errno = gErrno;
    return -1;
  }
  return 0;
}

static int IsRegularFd(int fd) {
  struct stat st;
  return fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

#define REAL(name)                      \
  static __typeof__(&name) real_##name; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static int Mutating(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }
static int Writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (Writable(flags)) LogPath(path, AT_FDCWD);
  if (Mutating(flags) && Hook(K_OPEN, path, -1)) return -1;
  return real_open(path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(openat);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (Writable(flags)) LogPath(path, dirfd);
  if (Mutating(flags) && Hook(K_OPEN, path, -1)) return -1;
  return real_openat(dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (IsRegularFd(fd) && Hook(K_WRITE, NULL, fd)) return -1;
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  REAL(pwrite);
  if (IsRegularFd(fd) && Hook(K_WRITE, NULL, fd)) return -1;
  return real_pwrite(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) __attribute__((alias("pwrite")));

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  if (Hook(K_FTRUNCATE, NULL, fd)) return -1;
  return real_ftruncate(fd, len);
}

int rename(const char* a, const char* b) {
  REAL(rename);
  LogPath(a, AT_FDCWD);
  LogPath(b, AT_FDCWD);
  if (Hook(K_RENAME, a, -1)) return -1;
  return real_rename(a, b);
}

int unlink(const char* p) {
  REAL(unlink);
  LogPath(p, AT_FDCWD);
  if (Hook(K_UNLINK, p, -1)) return -1;
  return real_unlink(p);
}

int link(const char* a, const char* b) {
  REAL(link);
  LogPath(b, AT_FDCWD);
  if (Hook(K_LINK, b, -1)) return -1;
  return real_link(a, b);
}

int mkdir(const char* p, mode_t m) {
  REAL(mkdir);
  LogPath(p, AT_FDCWD);
  if (Hook(K_MKDIR, p, -1)) return -1;
  return real_mkdir(p, m);
}

int rmdir(const char* p) {
  REAL(rmdir);
  LogPath(p, AT_FDCWD);
  if (Hook(K_RMDIR, p, -1)) return -1;
  return real_rmdir(p);
}

int fsync(int fd) {
  REAL(fsync);
  if (Hook(K_FSYNC, NULL, fd)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (Hook(K_FSYNC, NULL, fd)) return -1;
  return real_fdatasync(fd);
}

/* The commit makes a file system durable at once with syncfs and checks each file's writeback with
 * sync_file_range: both count as syncs. */
int syncfs(int fd) {
  REAL(syncfs);
  if (Hook(K_FSYNC, NULL, fd)) return -1;
  return real_syncfs(fd);
}

int sync_file_range(int fd, off64_t at, off64_t n, unsigned int flags) {
  REAL(sync_file_range);
  if (Hook(K_FSYNC, NULL, fd)) return -1;
  return real_sync_file_range(fd, at, n, flags);
}

int utimensat(int dirfd, const char* p, const struct timespec t[2], int flags) {
  REAL(utimensat);
  LogPath(p, dirfd);
  if (Hook(K_UTIME, p, -1)) return -1;
  return real_utimensat(dirfd, p, t, flags);
}

int futimens(int fd, const struct timespec t[2]) {
  REAL(futimens);
  if (Hook(K_UTIME, NULL, fd)) return -1;
  return real_futimens(fd, t);
}

int close(int fd) {
  REAL(close);
  if (IsRegularFd(fd) && Hook(K_CLOSE, NULL, fd)) {
    real_close(fd); /* the descriptor is gone either way, as after a real failing close */
    return -1;
  }
  return real_close(fd);
}

static int FixedTime(time_t* t) {
  const char* fixed = getenv("KVF_TIME");
  if (!fixed) return 0;
  *t = (time_t)atoll(fixed);
  return 1;
}

time_t time(time_t* out) {
  REAL(time);
  time_t t;
  if (!FixedTime(&t)) return real_time(out);
  if (out) *out = t;
  return t;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  REAL(clock_gettime);
  time_t t;
  if ((id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) || !FixedTime(&t)) return real_clock_gettime(id, ts);
  ts->tv_sec = t;
  ts->tv_nsec = 0;
  return 0;
}

int gettimeofday(struct timeval* tv, void* tz) {
  REAL(gettimeofday);
  time_t t;
  if (!FixedTime(&t)) return real_gettimeofday(tv, tz);
  tv->tv_sec = t;
  tv->tv_usec = 0;
  return 0;
}

/* A file system without hard links: its link maximum, as pathconf tells it. */
static long LinkMax(int name, long real) {
  const char* v = getenv("KVF_LINK_MAX");
  return name == _PC_LINK_MAX && v && *v ? atol(v) : real;
}

long pathconf(const char* p, int name) {
  REAL(pathconf);
  return LinkMax(name, real_pathconf(p, name));
}

long fpathconf(int fd, int name) {
  REAL(fpathconf);
  return LinkMax(name, real_fpathconf(fd, name));
}
