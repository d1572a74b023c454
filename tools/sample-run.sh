#!/usr/bin/env bash
# Build kelvor-upgrade if need be, generate a small installation at "1.10 A11" in a fresh
# temporary directory, run the updater there from the installation root and print a summary
# of the tree before and after.
#
#   tools/sample-run.sh [--keep] [--check] [generator options, e.g. --size tiny --revision A37]
#
# With --check, a second tree is generated at the revision the updater reached (same options,
# same root) and compared with the converted one. The temporary installation is removed
# afterwards unless --keep is given. KELVOR_UPGRADE names
# another updater binary to run instead of building the one of this tree.
set -euo pipefail

tools=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$tools")
build="$repo/build/default"
bin="$build/kelvor-upgrade"

keep=0
check=0
args=()
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --check) check=1 ;;
    *) args+=("$arg") ;;
  esac
done

if [ -n "${KELVOR_UPGRADE:-}" ]; then
  bin=$KELVOR_UPGRADE
else
  [ -x "$bin" ] || echo "sample-run: building kelvor-upgrade in $build (the first time takes a moment)" >&2
  if ! { [ -f "$build/CMakeCache.txt" ] || (cd "$repo" && cmake --preset default >/dev/null); } ||
     ! (cd "$repo" && cmake --build --preset default -j4 --target kelvor-upgrade >/dev/null); then
    echo "sample-run: building kelvor-upgrade failed" >&2
    exit 1
  fi
fi

root=$(mktemp -d)
expected=$(mktemp -d)
if [ "$keep" = 0 ]; then trap 'rm -rf "$root" "$expected"' EXIT; else trap 'rm -rf "$expected"' EXIT; fi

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
if [ "$check" = 1 ]; then
  reached=$(python3 -c 'import sys; h = open(sys.argv[1], "rb").read(9); print(h[1:1 + h[0]].decode("latin-1"))' "$root/kelvor.dat")
  echo
  echo "== compared with a tree generated at $reached"
  rmdir "$expected"
  python3 "$tools/kelvor_sample.py" "$expected" --size small ${args[@]+"${args[@]}"} --revision "$reached" --root "$root" >/dev/null
  python3 "$tools/compare_trees.py" "$expected" "$root" || status=$?
fi
if [ "$keep" = 1 ]; then echo; echo "installation kept in $root"; fi
exit "$status"
