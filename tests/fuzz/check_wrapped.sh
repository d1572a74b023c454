#!/bin/sh
# Checks that the fuzz target sees every way the program's code mutates files: each C library function of that
# kind that libkelvor_core.a calls must have its wrapper in the fuzz binary (add it to KELVOR_FUZZ_WRAPPED in
# CMakeLists.txt and to tests/fuzz/path_watch.cpp), and the code must not mutate files through C++ streams or
# std::filesystem, which the wrappers cannot see.
#   check_wrapped.sh BUILD_DIR
set -eu
build=${1:?usage: check_wrapped.sh BUILD_DIR}
lib=$build/libkelvor_core.a
bin=$build/kelvor_ladder_fuzz

mutating="open open64 openat openat64 __open_2 __open64_2 __openat_2 __openat64_2 creat creat64
  fopen fopen64 freopen freopen64 rename renameat renameat2 unlink unlinkat remove mkdir mkdirat rmdir
  link linkat symlink symlinkat truncate truncate64 ftruncate ftruncate64 fallocate fallocate64 posix_fallocate
  chmod fchmod fchmodat chown lchown fchown fchownat utimensat futimens futimes lutimes futimesat utime utimes
  mkfifo mkfifoat mknod mknodat mkstemp mkstemp64 mkostemp mkstemps mkdtemp tmpfile tmpfile64
  setxattr lsetxattr fsetxattr removexattr lremovexattr fremovexattr system popen execv execve execvp posix_spawn"

used=$(nm -u "$lib" | awk '{print $NF}' | sort -u)
wrapped=$(nm --defined-only "$bin" | awk '$NF ~ /^__wrap_/ {sub(/^__wrap_/, "", $NF); print $NF}' | sort -u)
missing=""
for f in $mutating; do
  if printf '%s\n' "$used" | grep -qx "$f" && ! printf '%s\n' "$wrapped" | grep -qx "$f"; then
    missing="$missing $f"
  fi
done
streams=$(printf '%s\n' "$used" | grep '^_Z' | c++filt | grep -E 'std::(__cxx11::)?(filesystem|basic_ofstream|basic_fstream|basic_filebuf)' || true)

status=0
if [ -n "$missing" ]; then
  echo "check_wrapped: the program calls file-mutating functions the fuzz target does not watch:$missing" >&2
  status=1
fi
if [ -n "$streams" ]; then
  echo "check_wrapped: the program uses C++ file streams or std::filesystem, which the fuzz target cannot watch:" >&2
  printf '  %s\n' "$streams" | sort -u >&2
  status=1
fi
[ $status -eq 0 ] && echo "check_wrapped: every file-mutating call of the program is watched"
exit $status
