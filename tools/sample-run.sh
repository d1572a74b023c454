#!/usr/bin/env bash
# Build kelvor-upgrade if need be, generate a small installation at "1.10 A11" in a fresh
# temporary directory, run the updater there from the installation root and print a summary
# of the tree before and after.
#
#   tools/sample-run.sh [--keep] [generator options, e.g. --size tiny --seed 7 --revision A37]
#
# The temporary installation is removed afterwards unless --keep is given. KELVOR_UPGRADE names
# another updater binary to run instead of building the one of this tree.
set -euo pipefail

tools=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$tools")
build="$repo/build/default"
bin="$build/kelvor-upgrade"

keep=0
args=()
for arg in "$@"; do
  if [ "$arg" = "--keep" ]; then keep=1; else args+=("$arg"); fi
done

if [ -n "${KELVOR_UPGRADE:-}" ]; then
  bin=$KELVOR_UPGRADE
else
  if ! { [ -f "$build/CMakeCache.txt" ] || (cd "$repo" && cmake --preset default >/dev/null); } ||
     ! (cd "$repo" && cmake --build --preset default -j4 --target kelvor-upgrade >/dev/null); then
    echo "sample-run: building kelvor-upgrade failed" >&2
    exit 1
  fi
fi

root=$(mktemp -d)
if [ "$keep" = 0 ]; then trap 'rm -rf "$root"' EXIT; fi

python3 "$tools/kelvor_sample.py" "$root" --size small --revision "1.10 A11" ${args[@]+"${args[@]}"}
echo
python3 "$tools/summary.py" "$root" --title "before"
echo
echo "== kelvor-upgrade in $root"
status=0
(cd "$root" && "$bin") || status=$?
echo "== exit code $status"
echo
python3 "$tools/summary.py" "$root" --title "after"
if [ "$keep" = 1 ]; then echo; echo "installation kept in $root"; fi
