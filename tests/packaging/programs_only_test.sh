#!/usr/bin/env bash
# `make programs` and `make install-programs`, as for a station that wants
# the programs alone: GoogleTest hidden from CMake, a build tree of its
# own, and what comes out is the five programs and nothing of the tests,
# the simulator or the cross builds; installed, with their pages.
#   programs_only_test.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1
command -v make >/dev/null || skip "make is not installed"
begin_test

programs='boardlog
boardreport
loopcheck-ft2232
loopcheck-mcp2200
tiltcheck'
(
    cd "$source_dir" || exit 1
    unset MAKEFLAGS MAKELEVEL MFLAGS
    make programs PROGRAMS_BUILD="$work/build" JOBS=2 \
        CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
        make install-programs PROGRAMS_BUILD="$work/build" PREFIX="$work/prefix" JOBS=2
) >"$work/make.out" 2>&1
status=$?
[ $status -eq 0 ] || fail "make programs, make install-programs: exit status $status: $(tail -40 "$work/make.out")"

expect_same "the programs built" "$programs" "$(ls "$work/build/bin")"
expect_same "the programs installed" "$programs" "$(ls "$work/prefix/bin")"
for program in $programs; do
    [ -x "$work/prefix/bin/$program" ] || fail "$program is installed but not executable"
    page=$(ls "$work/prefix/share/man/man1/$program".1* 2>/dev/null)
    [ -n "$page" ] || fail "no manual page installed for $program"
done
"$work/prefix/bin/tiltcheck" >"$work/help.out" 2>&1
grep -qF 'tiltcheck.exe' "$work/help.out" || fail "the installed tiltcheck gives no help text: $(cat "$work/help.out")"
tests=$(cd "$work/build" && ctest -N | sed -n 's/^Total Tests: //p')
[ "${tests:-0}" -eq 0 ] || fail "the programs-only build has $tests tests"
! grep -qi 'gtest' "$work/build/compile_commands.json" || fail "the programs-only build compiles against GoogleTest"
echo "make programs: $(echo $programs), installed with their pages, no tests"
