#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it as Debian would: lintian finds nothing, not even an info
# or a pedantic hint (the overrides the package ships say why each is there), the package holds the program, its
# compressed manual page, the documents and the completion file, and the program it holds runs. A second package of
# the same tree, built a second later, must be the same bytes.
#
#   tools/check-package.sh [BUILD_DIR]      (default: build/default, as `cmake --workflow --preset default` leaves it)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/default}
for tool in cpack lintian dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "check-package: $tool is not installed (.ci/run installs it)" >&2; exit 1; }
done
[ -f "$build/CPackConfig.cmake" ] || { echo "check-package: $build is not a configured build tree" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in 1 2; do
  [ "$n" = 1 ] || sleep 1  # a present time of its own: only the last commit's time may go into the package
  if ! (cd "$build" && cpack -G DEB -B "$out/$n") >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log" >&2
    exit 1
  fi
done
debs=("$out"/1/*.deb)
deb=${debs[0]}
echo "check-package: $(basename "$deb")"

lintian --fail-on error,warning,info,pedantic --display-info --pedantic "$deb"

failed=0
if ! cmp "$deb" "$out/2/$(basename "$deb")" >&2; then
  echo "check-package: two packages of the same build differ" >&2
  failed=1
fi
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/kelvor-upgrade ./usr/share/man/man1/kelvor-upgrade.1.gz \
            ./usr/share/doc/kelvor-upgrade/copyright ./usr/share/doc/kelvor-upgrade/changelog.Debian.gz \
            ./usr/share/doc/kelvor-upgrade/changelog.gz ./usr/share/bash-completion/completions/kelvor-upgrade \
            ./usr/share/lintian/overrides/kelvor-upgrade; do
  grep -qxF "$path" <<<"$contents" || { echo "check-package: the package has no $path" >&2; failed=1; }
done

dpkg-deb -x "$deb" "$out/root"
# All of the output is read: a reader that leaves early would fail the program's write.
first=$("$out/root/usr/bin/kelvor-upgrade" --version | sed -n 1p)
if [ "$first" != "kelvor-upgrade (Kelvor BBS Data File Updater) v1.12 A47" ]; then
  echo "check-package: the packaged program answers --version with: $first" >&2
  failed=1
fi

[ $failed -eq 0 ] && echo "check-package: lintian passes the package; it holds the program, manual page, documents and completion; a second build of it is the same bytes"
exit $failed
