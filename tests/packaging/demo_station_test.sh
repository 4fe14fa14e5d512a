#!/usr/bin/env bash
# `make demo-station` as the README shows it: from a shell in the source
# tree, the shift alone on the terminal (no line of the build), every board
# of it in the log with the verdict that its simulated board calls for, in
# order (so the simulator changed boards between the testers' cycles), then
# boardreport's summary of the log and its HTML page, in under a minute.
#   demo_station_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1 build_dir=$2
command -v make >/dev/null || skip "make is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
begin_test

(
    cd "$source_dir" || exit 1
    unset MAKEFLAGS MAKELEVEL MFLAGS
    timeout 300 make demo-station BUILD="$build_dir" JOBS=2 </dev/null
) >"$work/demo.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "make demo-station: exit status $status: $(tail -40 "$work/demo.out")"
tr -d '\r' <"$work/demo.out" >"$work/demo.plain"
head -n 1 "$work/demo.plain" | grep -q '^demo-station: tiltcheck: 6 boards on ' ||
    fail "make demo-station does not begin with the shift: $(head -5 "$work/demo.plain")"
noise=$(grep -E 'Entering directory|Leaving directory|Built target|Building CXX|Linking|^\[ *[0-9]+%\]|^cmake |^-- ' "$work/demo.plain")
[ -z "$noise" ] || fail "make demo-station shows the build: $noise"

# program, scanned serial, result and detail of every record, in the order
# of the shift.
log=$build_dir/demo-station/shift.csv
[ -f "$log" ] || fail "no log at $log"
records=$(python3 -c '
import csv, sys
for row in csv.DictReader(open(sys.argv[1], newline="")):
    print(row["program"], row["board_serial"], row["result"], row["detail"])
' "$log")
expected='tiltcheck TC-1001 PASS 0X1D
tiltcheck TC-1002 PASS 0X1D
tiltcheck TC-1003 FAIL 0XFFFFFFFF
tiltcheck TC-1003 PASS 0X1D
tiltcheck TC-1004 ERROR no reply
tiltcheck TC-1005 FAIL 0X1C
loopcheck-mcp2200 MC-2001 PASS echo
loopcheck-mcp2200 MC-2002 FAIL 74
loopcheck-mcp2200 MC-2002 PASS echo
loopcheck-mcp2200 MC-2003 PASS echo
loopcheck-ft2232 FT-3001 PASS echo
loopcheck-ft2232 FT-3002 FAIL 54
loopcheck-ft2232 FT-3003 PASS echo'
[ "$records" = "$expected" ] ||
    fail "the shift's records:
$records
--- not the planned
$expected"
echo "the log: 13 records, each board's verdict as planned"

# The summary on the terminal: tested, PASS, FAIL, ERROR, boards (by their
# scanned serials), first-pass and final yield, pass rate and retests.
for row in 'tiltcheck +5 +3 +2 +1 +4 +50.0% +75.0% +60.0% +1 ' \
    'loopcheck-mcp2200 +4 +3 +1 +0 +3 +66.7% +100.0% +75.0% +1 ' \
    'loopcheck-ft2232 +3 +2 +1 +0 +3 +66.7% +66.7% +66.7% +0 ' \
    'all +12 +8 +4 +1 +10 +60.0% +80.0% +66.7% +2 '; do
    grep -qE "^$row" "$work/demo.plain" || fail "the summary has no line '$row': $(cat "$work/demo.plain")"
done
# The retests come seconds after their failures: retests, not double scans.
! grep -F 'double scan' "$work/demo.plain" || fail "a retest at once after a FAIL was taken for a double scan"
page=$build_dir/demo-station/shift.html
[ -s "$page" ] && head -n 1 "$page" | grep -qi '^<!DOCTYPE html>' && grep -qF 'loopcheck-mcp2200' "$page" ||
    fail "no report page at $page"
grep -qF "demo-station: the report's page: $page" "$work/demo.plain" ||
    fail "the demo does not say where the page is"

seconds=$(sed -n 's/^demo-station: the shift took \([0-9.]*\) s$/\1/p' "$work/demo.plain")
[ -n "$seconds" ] || fail "the demo does not say how long the shift took"
awk -v s="$seconds" 'BEGIN { exit !(s < 60) }' || fail "the shift took $seconds s, not under a minute"
echo "make demo-station: the shift alone, its log and its report, in $seconds s"
