#!/bin/sh
# Checks that the fuzz target sees every way the program's code reaches files: only the POSIX file system
# (src/lib/posix_file_system.cpp) may call the C library's file functions, and no other code of libkelvor_core.a
# but the writeback thread it owns (src/lib/background_writeback.cpp, which makes its calls through it) may name it
# or its instance, so that every file operation goes through the FileSystem the run is handed (the fuzz
# target's watches them). The code must not reach files through C++ streams or std::filesystem either, which no
# FileSystem sees.
#   check_confined.sh BUILD_DIR
set -eu
build=${1:?usage: check_confined.sh BUILD_DIR}
lib=$build/libkelvor_core.a
doors="posix_file_system.cpp.o"
owned="posix_file_system.cpp.o background_writeback.cpp.o"

functions="open open64 openat openat64 __open_2 __open64_2 __openat_2 __openat64_2 creat creat64
  fopen fopen64 freopen freopen64 rename renameat renameat2 unlink unlinkat remove mkdir mkdirat rmdir
  link linkat symlink symlinkat truncate truncate64 ftruncate ftruncate64 fallocate fallocate64 posix_fallocate
  chmod fchmod fchmodat chown lchown fchown fchownat utimensat futimens futimes lutimes futimesat utime utimes
  mkfifo mkfifoat mknod mknodat mkstemp mkstemp64 mkostemp mkstemps mkdtemp tmpfile tmpfile64
  setxattr lsetxattr fsetxattr removexattr lremovexattr fremovexattr system popen execv execve execvp posix_spawn
  read pread pread64 write pwrite pwrite64 close dup dup2 dup3 fcntl fcntl64 flock
  fsync fdatasync syncfs sync_file_range
  stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64 __xstat __lxstat __fxstat __xstat64 __lxstat64
  __fxstat64 __fxstatat statx statvfs statvfs64 statfs statfs64 fstatvfs fstatvfs64 access faccessat euidaccess realpath __realpath_chk getcwd __getcwd_chk
  readlink readlinkat opendir fdopendir readdir readdir64 closedir scandir chdir fchdir"

# "member symbol" for every undefined symbol of every object but the POSIX file system's.
used=$(nm -A -u "$lib" | awk -v doors="$doors" 'BEGIN {split(doors, d, " "); for (i in d) door[d[i]] = 1}
  {split($1, p, ":"); if (!(p[2] in door)) print p[2], $NF}' | sort -u)
called=""
for f in $functions; do
  members=$(printf '%s\n' "$used" | awk -v f="$f" '$2 == f {print $1}' | tr '\n' ' ')
  [ -n "$members" ] && called="$called
  $f: $members"
done
bypass=$(printf '%s\n' "$used" | awk -v owned="$owned" 'BEGIN {split(owned, o, " "); for (i in o) own[o[i]] = 1}
  !($1 in own) {print $2}' | grep '^_Z' | c++filt | grep -E 'kelvor::(PosixFileSystem|ProcessFileSystem)' || true)
streams=$(nm -u "$lib" | awk '{print $NF}' | grep '^_Z' | c++filt |
  grep -E 'std::(__cxx11::)?(filesystem|basic_ifstream|basic_ofstream|basic_fstream|basic_filebuf)' || true)

status=0
if [ -n "$called" ]; then
  echo "check_confined: code besides the POSIX file system calls the system's file functions:$called" >&2
  status=1
fi
if [ -n "$bypass" ]; then
  echo "check_confined: code besides the POSIX file system uses it directly instead of the FileSystem it is handed:" >&2
  printf '  %s\n' "$bypass" | sort -u >&2
  status=1
fi
if [ -n "$streams" ]; then
  echo "check_confined: the program uses C++ file streams or std::filesystem, which no FileSystem sees:" >&2
  printf '  %s\n' "$streams" | sort -u >&2
  status=1
fi
[ $status -eq 0 ] && echo "check_confined: every file operation of the program goes through its FileSystem"
exit $status
