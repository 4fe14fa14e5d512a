#!/usr/bin/env bash
# boardreport.exe under Wine gives what the native build gives: the
# terminal summary and the HTML page of the same logs, byte for byte (the
# console's CR LF line ends aside), and the same exit status.
#   wine_compare.sh NATIVE_PROGRAM WINDOWS_PROGRAM WINE WINEPREFIX LOG...
# Exit status 77 is a skip, with the reason.
set -u
native=$1 windows=$2 wine=$3
export WINEPREFIX=$4 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
shift 4
unset DISPLAY WAYLAND_DISPLAY
[ -x "$windows" ] || { echo "SKIPPED: $windows is not built (make windows)"; exit 77; }
command -v "$wine" >/dev/null || { echo "SKIPPED: wine is not installed (Debian package wine)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wine's drive Z: is the Unix root.
windows_logs=()
for log in "$@"; do windows_logs+=("Z:${log//\//\\}"); done

"$native" --by port --html "$work/native.html" "$@" >"$work/native.txt" 2>"$work/native.err"
native_status=$?
timeout 300 "$wine" "$windows" --by port --html "Z:${work//\//\\}\\windows.html" "${windows_logs[@]}" \
    >"$work/windows.raw" 2>"$work/windows.err" </dev/null
windows_status=$?
tr -d '\r' <"$work/windows.raw" >"$work/windows.txt"

status=0
[ "$native_status" -eq "$windows_status" ] ||
    { echo "FAIL: exit status $windows_status under Wine, $native_status natively"; status=1; }
grep -q '^loopcheck-ft2232' "$work/native.txt" || { echo "FAIL: the native summary has no rows"; status=1; }
diff -u "$work/native.txt" "$work/windows.txt" || { echo "FAIL: the summaries differ"; status=1; }
cmp "$work/native.html" "$work/windows.html" || { echo "FAIL: the HTML pages differ"; status=1; }
[ $status -eq 0 ] && echo "boardreport.exe under Wine: the same summary and page as natively ($(wc -l <"$work/native.txt") lines)"
cat "$work/windows.err"
exit $status
