#!/bin/sh
# Builds the ladder fuzz target and runs it on a fresh seed corpus:
#   tests/fuzz/run.sh [SECONDS] [LIBFUZZER OPTIONS...]      (default 60 seconds)
# Exits non-zero on a finding; the input that shows it is left in build/fuzz/run/artifacts/.
set -eu
seconds=${1:-60}
[ $# -gt 0 ] && shift
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# clang and its fuzzer runtime.
need=""
command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 || need="clang"
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need="$need libclang-rt-14-dev"
if [ -n "$need" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "run.sh: installing$need" >&2
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends $need
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
sh tests/fuzz/check_confined.sh build/fuzz

work=build/fuzz/run
rm -rf "$work/seeds"
mkdir -p "$work/corpus" "$work/artifacts"
python3 tests/fuzz/make_corpus.py "$work/seeds"

# The target's temporary installations go below a directory of this run, in memory where there is room (short: its
# paths must fit in 80 characters); whatever a finding leaves there goes with it.
tmp=$(mktemp -d /dev/shm/kvfz-XXXXXX 2>/dev/null || mktemp -d /tmp/kvfz-XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM
# Inputs of mended findings stay in the seeds.
regressions=""
[ -d tests/fuzz/regressions ] && regressions=tests/fuzz/regressions
status=0
KVFUZZ_TMP=$tmp ./build/fuzz/kelvor_ladder_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict=tests/fuzz/ladder.dict -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@" \
  "$work/corpus" "$work/seeds" $regressions || status=$?
if [ $status -ne 0 ]; then
  echo "run.sh: the fuzz target found a problem (status $status); inputs in $work/artifacts/." >&2
  echo "run.sh: replay one with ./build/fuzz/kelvor_ladder_fuzz $work/artifacts/<file>" >&2
fi
exit $status
