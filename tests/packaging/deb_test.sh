#!/usr/bin/env bash
# The .deb as a station gets it: made by CPack from this build, its control
# fields and file list, its documents, udev rules and maintainer scripts,
# hardened and stripped programs; then unpacked into a scratch root and
# used: every tester starts under its own name, every manual page renders,
# and the installed tiltcheck passes a simulated good board and ends with 0
# after Esc. An ARM package (from an ARM cross build) is used the same way,
# its programs run under QEMU user-mode against the native simulator.
#   deb_test.sh BUILD_DIR BOARDSIM SOURCE_DIR "PROGRAM..." [ARCH EMULATOR TRIPLET]
. "$(dirname "$0")/common.sh"
build=$1 boardsim=$2 source=$3 programs=$4
architecture=${5:-$(dpkg --print-architecture)} emulator=${6:-} triplet=${7:-}

[ -f "$build/CPackConfig.cmake" ] || skip "no build configured in $build"
# Without the emulator the package is still checked; only its programs are
# not run (the test then ends as skipped, saying so).
can_run=1
[ -z "$emulator" ] || [ -x "$emulator" ] || can_run=
# A program of the package, natively or under the emulator (the C library
# from the cross toolchain's folder where no multiarch one is installed).
launcher=()
[ -z "$emulator" ] || launcher=("$emulator" -L "/usr/$triplet")

for tool in cpack dpkg-deb dpkg-shlibdeps readelf; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (Debian packages cmake, dpkg-dev, binutils)"
done
begin_test

make_package DEB "$build/CPackConfig.cmake" deb
deb=$package
dpkg -I "$deb"

field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = boardcheck ] || fail "package name '$(field Package)'"
[ "$(field Architecture)" = "$architecture" ] ||
    fail "architecture '$(field Architecture)'"
case $(field Section) in
electronics | utils) ;;
*) fail "section '$(field Section)'" ;;
esac
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Description)" ] || fail "no description"
# apt show tells what the package holds: every program by name.
for program in $programs; do
    field Description | grep -qw -- "$program" || fail "the description does not name $program"
done

# Computed from the binaries: the C library at least, nothing but the C and
# C++ runtimes.
depends=$(field Depends | sed 's/[,|]/\n/g' | sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$')
printf '%s\n' "$depends" | grep -qx libc6 || fail "Depends lacks libc6: '$(field Depends)'"
for dependency in $depends; do
    case $dependency in
    libc6 | libstdc++6 | libgcc-s1) ;;
    *) fail "Depends names $dependency beyond the C and C++ runtimes: '$(field Depends)'" ;;
    esac
done

dpkg -c "$deb"
# Names only (dpkg -c shows a link as "name -> target").
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$')
# Every program has its page, and every page of the source tree names a
# program (the page that covers both loopcheck variants is installed under
# both names).
pages=$( (printf '%s\n' $programs; for page in "$source"/man/*.1; do basename "$page" .1; done) | sort -u)
expected=$(
    for program in $programs; do echo "./usr/bin/$program"; done
    for page in $pages; do echo "./usr/share/man/man1/$page.1.gz"; done
    printf '%s\n' ./usr/lib/udev/rules.d/60-boardcheck.rules ./usr/share/doc/boardcheck/copyright \
        ./usr/share/doc/boardcheck/changelog.gz ./usr/share/doc/boardcheck/README.md
)
expect_same "the files of the package" "$expected" "$files"

root=$work/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin
doc=$root/usr/share/doc/boardcheck

# The documents: the README and the rules as in the source tree; the
# copyright file in the machine-readable format with the licence's text;
# the change log's latest entry is this version.
cmp -s "$source/README.md" "$doc/README.md" || fail "the packaged README.md is not the source tree's"
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not machine-readable: $(head -n 1 "$doc/copyright")"
grep -qx 'License: MIT' "$doc/copyright" || fail "copyright names no MIT licence"
grep -qx 'Copyright: [0-9]* The boardcheck authors' "$doc/copyright" || fail "copyright names no holder"
licence_line=$(grep -m1 '^Permission is hereby granted' "$source/LICENSE")
grep -qxF " $licence_line" "$doc/copyright" || fail "copyright lacks the licence text of LICENSE"
logged=$(gzip -dc "$doc/changelog.gz" | head -n 1 | sed -n 's/^boardcheck (\([^)]*\)).*/\1/p')
[ "$logged" = "$(field Version)" ] ||
    fail "changelog.gz starts with version '$logged', the package is $(field Version)"

rules=$root/usr/lib/udev/rules.d/60-boardcheck.rules
cmp -s "$source/packaging/60-boardcheck.rules" "$rules" || fail "the packaged udev rules are not the source tree's"
awk -f "$(dirname "$0")/udev_rules.awk" "$rules" >/dev/null ||
    fail "the packaged udev rules do not pass the check"

# Hardened and stripped: PIE, full RELRO (GNU_RELRO, bind-now), no symbol
# table and no compiler notes.
for program in $programs; do
    elf=$bin/$program
    readelf -h "$elf" | grep -q 'Type:[[:space:]]*DYN' || fail "$program is not PIE"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$program has no RELRO segment"
    readelf -dW "$elf" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "$program is not linked with bind-now"
    sections=$(readelf -SW "$elf")
    for section in .symtab .comment .debug_info; do
        ! grep -qF " $section " <<<"$sections" || fail "$program keeps its $section section"
    done
done
echo "programs: PIE, full RELRO, stripped: $programs"

# arm64: return addresses signed (-mbranch-protection=standard puts a
# paciasp at the start of a function that saves its link register).
objdump=$(command -v "${triplet:-x86_64-linux-gnu}-objdump")
if [ "$architecture" = arm64 ] && [ -n "$objdump" ]; then
    for program in $programs; do
        "$objdump" -d "$bin/$program" | grep -q paciasp || fail "$program: no signed return addresses"
    done
    echo "programs: return addresses signed"
fi
# 32-bit: every call whose arguments hold a time or a file offset is the C
# library's 64-bit one (__time64, __clock_gettime64, __stat64_time64 ...),
# so that the timers and the log's time stamps hold past 2038. (The plain
# ioctl stays: none of the requests the programs make carries a time.)
if readelf -h "$bin/tiltcheck" | grep -q 'Class:[[:space:]]*ELF32'; then
    for program in $programs; do
        imported=$(readelf --dyn-syms -W "$bin/$program" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')
        for call in time clock_gettime clock_nanosleep nanosleep localtime_r gmtime_r mktime \
            gettimeofday setitimer getitimer ppoll pselect select stat fstat lstat fcntl \
            timer_settime sigtimedwait utime futimens; do
            ! grep -qx -- "$call" <<<"$imported" ||
                fail "$program calls the 32-bit $call (build without _TIME_BITS=64)"
        done
    done
    echo "programs: 64-bit time and file offsets"
fi

# The maintainer scripts make udev read the rules again and apply them to
# the ports already plugged in, only where udev runs, and never fail the
# installation. A stand-in udevadm records what they ask.
dpkg-deb -e "$deb" "$work/control"
fake=$work/fake-bin
mkdir -p "$fake" "$work/no-udevadm"
cat >"$fake/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
[ "$*" = "control --ping" ] && exit "$UDEVADM_PING"
exit 0
FAKE
chmod +x "$fake/udevadm"
reload='control --ping
control --reload-rules
trigger --action=change --subsystem-match=tty'
while IFS='|' read -r script argument ping expected; do
    [ "$expected" = reload ] && expected=$reload
    [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 755"
    : >"$work/udevadm.log"
    UDEVADM_LOG=$work/udevadm.log UDEVADM_PING=$ping PATH=$fake:/usr/bin:/bin \
        sh "$work/control/$script" "$argument" || fail "$script $argument failed"
    [ "$(cat "$work/udevadm.log")" = "$expected" ] ||
        fail "$script $argument with ping status $ping asked udevadm: '$(cat "$work/udevadm.log")', not '$expected'"
done <<'TABLE'
postinst|configure|0|reload
postinst|configure|1|control --ping
postinst|abort-upgrade|0|
postrm|remove|0|reload
postrm|purge|0|reload
postrm|remove|1|control --ping
postrm|upgrade|0|
TABLE
for run in "postinst configure" "postrm remove"; do
    # shellcheck disable=SC2086
    PATH=$work/no-udevadm /bin/sh "$work/control/"$run || fail "$run fails where udevadm is missing"
done
cmp -s "$work/control/preinst" "$source/packaging/debian/preinst" ||
    fail "the package's preinst is not packaging/debian/preinst (tests/packaging/preinst_test.sh runs that one)"
[ "$(stat -c %a "$work/control/preinst")" = 755 ] || fail "preinst is not mode 755"
DPKG_MAINTSCRIPT_ARCH=$architecture sh "$work/control/preinst" install ||
    fail "preinst install refuses this machine"
echo "maintainer scripts: reload and re-trigger where udev runs, nothing elsewhere"

if command -v man >/dev/null; then
    for page in $pages; do
        MANWIDTH=80 man --warnings -M "$root/usr/share/man" -P cat "$page" \
            >"$work/$page.txt" 2>"$work/$page.err"
        status=$?
        [ $status -eq 0 ] && [ ! -s "$work/$page.err" ] ||
            fail "man $page: status $status: $(cat "$work/$page.err")"
        sed -n '/^NAME/,/^SYNOPSIS/p' "$work/$page.txt" | grep -qF -- "$page" ||
            fail "man $page shows no NAME for it: $(head -20 "$work/$page.txt")"
    done
else
    echo "NOTE: man is not installed (Debian package man-db); the pages were not rendered"
fi

[ -n "$can_run" ] || skip "the $architecture package is right, but $emulator is not installed (Debian package qemu-user-static) to run its programs"

# Each name must start its own variant: no arguments, banner and help, -1.
while read -r program title; do
    timeout 30 "${launcher[@]}" "$bin/$program" </dev/null >"$work/$program.out" 2>&1
    status=$?
    grep -qF -- "$title" "$work/$program.out" ||
        fail "$program does not show '$title': $(cat "$work/$program.out")"
    [ $status -eq 255 ] || fail "$program without arguments: exit status $status, not 255"
done <<'TABLE'
tiltcheck Quarlin-MMA7455L breakout board
loopcheck-mcp2200 MCP2200 USB-to-UART breakout board
loopcheck-ft2232 FT2232 USB-to-UART breakout board
TABLE

start_simulator "$boardsim" adapter good --zeros 1
# A key to start, a key at the first board's pause, Esc at the next board.
printf 'xx\033' | timeout 60 "${launcher[@]}" "$bin/tiltcheck" -p "$port" >"$work/session.out" 2>"$work/session.err"
status=$?
check_tiltcheck_session "$work/session.out" $status
echo "installed tiltcheck ($architecture${emulator:+, under $(basename "$emulator")}): PASS on the simulated board, exit status $status"
