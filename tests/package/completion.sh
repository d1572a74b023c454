#!/usr/bin/env bash
# The bash completion file parses, registers itself for kelvor-upgrade, and completes the options as the first word
# only (or the second after --no-undo), and --verbose right after --check: what bash offers after each command line
# below.
#
#   tests/package/completion.sh packaging/kelvor-upgrade.bash-completion
set -u
file=$1
bash -n "$file" || { echo "FAIL: $file does not parse"; exit 1; }

failed=0
# The line typed so far (the last word is the one being completed) and what bash must offer, in its order.
while IFS='|' read -r line want; do
  got=$(bash --norc --noprofile -c '
    source "$1" || exit 1
    complete -p kelvor-upgrade >/dev/null || { echo "not registered"; exit 1; }
    read -ra COMP_WORDS <<<"$2"
    [[ "$2" == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _kelvor_upgrade kelvor-upgrade "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"' completion "$file" "$line")
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' offers '$got', wanted '$want'"
    failed=1
  fi
done <<'CASES'
kelvor-upgrade |--check --restore --discard-undo --no-undo --help --version
kelvor-upgrade -|--check --restore --discard-undo --no-undo --help --version
kelvor-upgrade --c|--check
kelvor-upgrade --r|--restore
kelvor-upgrade --no-undo --c|--check
kelvor-upgrade --restore |--force
kelvor-upgrade --restore --f|--force
kelvor-upgrade --restore --force |
kelvor-upgrade --no-undo --restore |
kelvor-upgrade --ver|--version
kelvor-upgrade --x|
kelvor-upgrade P|
kelvor-upgrade --check |--verbose
kelvor-upgrade --check --v|--verbose
kelvor-upgrade --no-undo --check |--verbose
kelvor-upgrade --check --verbose |
kelvor-upgrade --ve|--version
kelvor-upgrade --restore --v|
kelvor-upgrade --discard-undo |
kelvor-upgrade x --check |
kelvor-upgrade PASSWORD --h|
CASES

[ $failed -eq 0 ] && echo "$file completes the options"
exit $failed
