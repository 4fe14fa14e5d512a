#!/usr/bin/env bash
# The bench's report as an operator's terminal shows it, and its verdict in
# the exit status.
#   report_test.sh layout BENCH        a smoke run, reporting only: a table
#                                      per figure in the figures' order,
#                                      every line within 80 columns
#   report_test.sh missed BENCH BIN    programs that linger 1 s after their
#                                      end miss figure 2's bound: exit
#                                      status 3, and 0 with --report-only
set -u
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/boardcheck-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bench=$2

case $1 in
layout)
    # The load of a shared machine may make a figure miss: reporting only,
    # the run fails for a misbehaving program alone.
    "$bench" --smoke --no-python --report-only >"$work/report" 2>"$work/progress" ||
        fail "the smoke run ended with status $?: $(tail -5 "$work/progress")"
    cat "$work/report"
    wide=$(awk 'length > 80 { printf "%d: %d columns\n", NR, length }' "$work/report")
    [ -z "$wide" ] || fail "lines wider than 80 columns: $wide"
    order=$(sed -n 's/^Figure \([0-9]\).*/\1/p' "$work/report" | tr -d '\n')
    [ "$order" = 123456 ] || fail "figures in the order '$order', not 123456"
    # Each figure's table: its column heads, then a row of the native run.
    for figure in 1 2 3 4 5 6; do
        sed -n "/^Figure $figure/,/^\$/p" "$work/report" >"$work/figure"
        grep -Eq '^  run +n +median +min\.\.max +floor +ratio +verdict$' "$work/figure" ||
            fail "figure $figure has no column heads"
        grep -Eq '^  linux +1 +[0-9.]+ +[0-9.]+\.\.[0-9.]+ .* (ok|MISSED|-)$' "$work/figure" ||
            fail "figure $figure has no row of the native run: $(cat "$work/figure")"
    done
    ;;
missed)
    real=$3
    for program in tiltcheck loopcheck-mcp2200 loopcheck-ft2232; do
        printf '#!/bin/sh\n"%s/%s" "$@"\nstatus=$?\nsleep 1\nexit $status\n' "$real" "$program" \
            >"$work/$program"
        chmod +x "$work/$program"
    done
    "$bench" --smoke --no-python --figures 2 --bin "$work" >"$work/report" 2>&1
    status=$?
    grep -E '^  linux .*MISSED$' "$work/report" || fail "figure 2 did not miss: $(cat "$work/report")"
    [ $status -eq 3 ] || fail "exit status $status for a missed target, not 3"
    "$bench" --smoke --no-python --figures 2 --bin "$work" --report-only >"$work/report" 2>&1
    status=$?
    [ $status -eq 0 ] || fail "exit status $status with --report-only, not 0: $(cat "$work/report")"
    grep -q 'missed their target (reported only' "$work/report" ||
        fail "the report-only run does not say that a target was missed"
    echo "a missed target: exit status 3; with --report-only 0"
    ;;
*) fail "unknown case '$1'" ;;
esac
