#!/usr/bin/env bash
# boardreport.exe run from cmd.exe under Wine expands a log's wildcard
# itself (cmd.exe hands "*.csv" over as typed), and says so when a pattern
# matches nothing.
#   wine_wildcard.sh WINDOWS_PROGRAM WINE WINEPREFIX LOG...
# Exit status 77 is a skip, with the reason.
set -u
windows=$1 wine=$2
export WINEPREFIX=$3 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
shift 3
unset DISPLAY WAYLAND_DISPLAY
[ -x "$windows" ] || { echo "SKIPPED: $windows is not built (make windows)"; exit 77; }
command -v "$wine" >/dev/null || { echo "SKIPPED: wine is not installed (Debian package wine)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$@" "$work/"
program="Z:${windows//\//\\}"
folder="Z:${work//\//\\}"

# In cmd.exe, from the logs' folder: a pattern for the logs, and one that
# matches nothing.
in_cmd() {
    timeout 300 "$wine" cmd /c "cd /d $folder && $program $*" </dev/null 2>"$work/err" | tr -d '\r'
    return "${PIPESTATUS[0]}"
}
status=0
out=$(in_cmd '*.csv'); code=$?
[ "$code" -eq 0 ] || { echo "FAIL: *.csv: exit status $code"; cat "$work/err"; status=1; }
case $out in
"boardreport: $# logs, "*) ;;
*) echo "FAIL: *.csv was not read as the $# logs:"; echo "$out"; cat "$work/err"; status=1 ;;
esac
out=$(in_cmd 'nothing*.csv'); code=$?
[ "$code" -eq 1 ] || { echo "FAIL: nothing*.csv: exit status $code, not 1"; status=1; }
grep -q 'cannot open nothing\*\.csv' "$work/err" ||
    { echo "FAIL: nothing*.csv is not named as a log that cannot be opened:"; cat "$work/err"; status=1; }
[ $status -eq 0 ] && echo "boardreport.exe in cmd.exe: *.csv is the $# logs, nothing*.csv cannot be opened"
exit $status
