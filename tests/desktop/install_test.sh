#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and checks what a desktop finds there: the
# viewer's desktop entry, valid, starting the installed viewer on the installed plug-in list;
# its icon at each size; the manual pages, which format without a warning and name every
# option the programs' help texts name.
# Arguments: the build folder, the source folder.
set -euo pipefail
build=$1
source=$2
stage=$(mktemp -d /tmp/tessra-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root=$stage$prefix

entry=$root/share/applications/tessra.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate: $out"
fi
exec_line=$(sed -n 's/^Exec=//p' "$entry")
read -r program list <<<"$exec_line"
[ "$program" = "$prefix/bin/client" ] || fail "Exec starts $program, not the installed viewer"
[ -x "$stage$program" ] || fail "the entry's program $stage$program is not installed"
[ -f "$stage$list" ] || fail "the entry's plug-in list $stage$list is not installed"
grep -qx 'Icon=tessra' "$entry" || fail "the entry names no icon tessra"
# The installed list names plug-ins that the installed viewer finds.
while IFS= read -r module; do
  [ -f "$root/lib/tessra/$module.so" ] || fail "plug-in $module of the list is not installed"
done <"$stage$list"

for size in 48 128 256; do
  icon=$root/share/icons/hicolor/${size}x${size}/apps/tessra.png
  [ -f "$icon" ] || fail "no icon $icon"
  dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$icon")
  [ "$dims" = "$size $size" ] || fail "icon $icon is $dims, not $size by $size"
done

for page in client calcserver tessra-render farm-render; do
  man=$root/share/man/man1/$page.1
  [ -f "$man" ] || fail "no manual page $man"
  warnings=$(groff -man -Tutf8 -ww -z "$man" 2>&1) || fail "groff failed on $page.1"
  [ -z "$warnings" ] || fail "groff warnings on $page.1: $warnings"
  [ -x "$root/bin/$page" ] || fail "program $page is not installed"
  # Every long option of the program's help appears in its page.
  text=$(groff -man -Tutf8 "$man" 2>/dev/null | sed 's/.\x08//g')
  for option in $("$root/bin/$page" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "$page.1 does not describe $option"
  done
done
# Installed to another prefix than the configured one (--prefix, with and without DESTDIR):
# the desktop entry and the service unit name the programs and the list of that prefix.
check_prefix() { # folder the files are in, the prefix they must name
  local root=$1 named=$2 line
  line=$(sed -n 's/^Exec=//p' "$root/share/applications/tessra.desktop")
  [ "$line" = "$named/bin/client $named/share/tessra/plugins.lst" ] ||
    fail "--prefix $named: the desktop entry starts '$line'"
  line=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/user/calcserver@.service")
  [ "$line" = "$named/bin/calcserver --max-iterations 1000000 %t/tessra/pipe/%i $named/share/tessra/plugins.lst" ] ||
    fail "--prefix $named: the service starts '$line'"
  [ -x "$root/bin/client" ] && [ -x "$root/bin/calcserver" ] && [ -f "$root/share/tessra/plugins.lst" ] ||
    fail "--prefix $named: the programs or the list are not where the files name them"
  # Nothing installed names the configured prefix, unless it is the same.
  if [ "$named" != "$prefix" ] && grep -rqs "$prefix/" "$root/share/applications" "$root/lib/systemd"; then
    fail "--prefix $named: an installed file names the configured prefix $prefix"
  fi
}
other=$(mktemp -d /tmp/tessra-prefix-XXXXXX)
trap 'rm -rf "$stage" "$other"' EXIT
cmake --install "$build" --prefix "$other/usr" >/dev/null
check_prefix "$other/usr" "$other/usr"
DESTDIR=$other/stage cmake --install "$build" --prefix /opt/tessra >/dev/null
check_prefix "$other/stage/opt/tessra" /opt/tessra

echo "install: desktop entry, icons and manual pages in place"
