#!/usr/bin/env bash
# The manual page renders at 80 columns without a warning from man or groff, and holds what a sysop looks it up
# for: its sections, every option (--verbose among them, in the synopsis and the examples too), every name a stopped
# run can leave, and each exit status.
#
#   tests/package/manual.sh docs/kelvor-upgrade.1
set -u
page=$1
command -v man >/dev/null || { echo "man is not installed (man-db): the manual page is not rendered"; exit 77; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# man-db exits 0 on warnings; they come on standard error.
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "warnings while rendering $page:"$'\n'"$warnings"

text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "CHECK OUTPUT" FILES "EXIT STATUS" EXAMPLES "REPORTING BUGS" \
  "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
# The terms of OPTIONS: its lines indented as the page's text, each an option (a short one with its text beside it).
options=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$text" | grep -E '^ {7}[^ ]' | sed -E 's/^ +//; s/ .*//')
for option in --check --verbose --restore --discard-undo --no-undo --help --version PASSWORD; do
  grep -qxF -- "$option" <<<"$options" || fail "OPTIONS does not describe $option"
done
sed -n '/^SYNOPSIS$/,/^[A-Z]/p' <<<"$text" | tr -s ' ' | grep -qF -- '--check [--verbose]' ||
  fail "SYNOPSIS does not show --check [--verbose]"
sed -n '/^EXAMPLES$/,/^[A-Z]/p' <<<"$text" | grep -qF -- 'kelvor-upgrade --check --verbose' ||
  fail "EXAMPLES does not show --check --verbose"
# The terms of FILES: its lines at the left margin of the page's text, one name or several separated by commas.
terms=$(sed -n '/^FILES$/,/^[A-Z]/p' <<<"$text" | grep -E '^ {7}[^ ]' | sed -E 's/^ +//; s/,? *$//; s/, +/\n/g')
for name in kelvor.jnl kelvor.jnl.tmp '*.kvtmp' users.new prompts.bak; do
  grep -qxF -- "$name" <<<"$terms" || fail "FILES does not name $name"
done
status=$(sed -n '/^EXIT STATUS$/,/^[A-Z]/p' <<<"$text")
for code in 0 1 2; do
  grep -qE "^ {7}$code {2,}" <<<"$status" || fail "EXIT STATUS does not describe $code"
done

[ $failed -eq 0 ] && echo "$page renders without warnings and holds its sections"
exit $failed
