#!/usr/bin/env bash
# Formats the C and C++ files of src/, tests/ and bench/ in place with clang-format and the repository's
# .clang-format (the code's style: Google's, with 120 columns).
#
#   tools/format.sh            format every file
#   tools/format.sh --check    change nothing; list the files that are not formatted and exit 1 if there are any
#
# CLANG_FORMAT names another clang-format to run. The files are formatted as Debian 12's clang-format (14)
# formats them; another version may disagree on a few lines. Exits 77 when clang-format is not installed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format}

check=0
case "${1-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

if ! command -v "$clang_format" >/dev/null; then
  echo "tools/format.sh: $clang_format is not installed: nothing formatted or checked" >&2
  exit 77
fi

cd "$repo"
mapfile -d '' files < <(find src tests bench -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' \
                                                        -o -name '*.hpp' \) -print0 | sort -z)

# The files that clang-format would change, one a line.
unformatted() {
  printf '%s\0' "$@" | xargs -0 -r -n 1 -P "$(nproc)" sh -c \
    '"$0" --dry-run --Werror --style=file "$1" >/dev/null 2>&1 || printf "%s\n" "$1"' "$clang_format" | sort
}

if [ "$check" -eq 0 ]; then
  # clang-format 14 does not always reach its own fixed point in one pass (an array initialiser laid out in columns
  # with a trailing comment comes back one element a line): the files it would still change are formatted again.
  todo=("${files[@]}")
  for _ in 1 2 3 4; do
    mapfile -t todo < <(unformatted "${todo[@]}")
    [ ${#todo[@]} -eq 0 ] && exit 0
    "$clang_format" -i --style=file "${todo[@]}"
  done
  echo "tools/format.sh: clang-format still changes these files after four passes:" >&2
  printf '  %s\n' "${todo[@]}" >&2
  exit 1
fi

mapfile -t todo < <(unformatted "${files[@]}")
if [ ${#todo[@]} -gt 0 ]; then
  echo "Not formatted as .clang-format says ($("$clang_format" --version)); tools/format.sh formats them:"
  printf '  %s\n' "${todo[@]}"
  exit 1
fi
echo "All ${#files[@]} C and C++ files of src/, tests/ and bench/ are formatted."
