#!/usr/bin/env bash
# What a new user tries first: tools/demo.sh without arguments gives its
# usage, and `make demo` shows the demo alone, with no line of the build
# before it (Esc at the first prompt ends it).
#   demo_test.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1 build_dir=$2
command -v make >/dev/null || skip "make is not installed"
begin_test

bash "$source_dir/tools/demo.sh" >"$work/usage.out" 2>"$work/usage.err"
status=$?
[ $status -eq 2 ] || fail "tools/demo.sh without arguments: exit status $status, not 2"
grep -q '^usage: .*demo.sh BIN_DIR adapter|loopback PROGRAM BOARD' "$work/usage.err" ||
    fail "tools/demo.sh without arguments gives no usage: $(cat "$work/usage.err")"
! grep -qi 'unbound\|line [0-9]' "$work/usage.err" || fail "tools/demo.sh fails as a shell: $(cat "$work/usage.err")"
echo "tools/demo.sh without arguments: its usage, exit status 2"

# As from a shell prompt in the source tree, not from within another make.
(
    cd "$source_dir" || exit 1
    unset MAKEFLAGS MAKELEVEL MFLAGS
    printf '\033' | timeout 300 make demo BUILD="$build_dir" JOBS=2
) >"$work/demo.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "make demo: exit status $status: $(cat "$work/demo.out")"
tr -d '\r' <"$work/demo.out" >"$work/demo.plain"
head -n 1 "$work/demo.plain" | grep -q "^demo: simulated adapter board 'good' on " ||
    fail "make demo does not begin with the demo: $(head -5 "$work/demo.plain")"
noise=$(grep -E 'Entering directory|Leaving directory|Built target|Building CXX|Linking|^\[ *[0-9]+%\]|^cmake |^-- ' "$work/demo.plain")
[ -z "$noise" ] || fail "make demo shows the build: $noise"
grep -qF 'Press Esc to exit, any other key to start the self-test' "$work/demo.plain" ||
    fail "make demo shows no tiltcheck prompt: $(cat "$work/demo.plain")"
grep -qx 'demo: tiltcheck ended with exit status 255' "$work/demo.plain" ||
    fail "make demo did not end at Esc: $(cat "$work/demo.plain")"
echo "make demo: the demo alone, $(wc -l <"$work/demo.plain") lines"
