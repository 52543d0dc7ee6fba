#!/usr/bin/env bash
# The command-line conventions every program keeps: --help prints a help text of several
# lines, none wider than 100 columns, that names --help and --version, on stdout with exit
# code 0; --version prints "NAME (Tessra) VERSION" and exits 0, also after other arguments;
# neither reads a list file or writes to stderr.
# Arguments: the version, then the programs.
set -uo pipefail
version=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/tessra-conventions.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cd "$work" # a list file named like an option would be read from here
for program in "$@"; do
    name=$(basename "$program")
    for args in "--help" "-h" "--version" "nosuch.lst --version"; do
        # shellcheck disable=SC2086
        "$program" $args >out 2>err </dev/null
        status=$?
        what="$name $args"
        [ "$status" -eq 0 ] || fail "$what: exit code $status"
        [ -s err ] && fail "$what: wrote to stderr: $(head -3 err)"
        case $args in
        *--version)
            [ "$(cat out)" = "$name (Tessra) $version" ] ||
                fail "$what: printed '$(head -3 out)', not '$name (Tessra) $version'" ;;
        *)
            [ "$(wc -l <out)" -ge 5 ] || fail "$what: a help of $(wc -l <out) lines"
            wide=$(awk 'length($0) > 100' out)
            [ -z "$wide" ] || fail "$what: lines wider than 100 columns: $wide"
            grep -q -- "--help" out && grep -q -- "--version" out ||
                fail "$what: the help does not name --help and --version" ;;
        esac
    done
done
[ "$failures" -eq 0 ] || exit 1
echo "all programs keep the conventions"
