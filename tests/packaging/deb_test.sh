#!/usr/bin/env bash
# The .deb as a station gets it: made by CPack from this build, its control
# fields and file list, then unpacked into a scratch root and used: every
# program starts under its own name, the manual pages (the two .so names
# included) render, and the installed tiltcheck passes a simulated good
# board and ends with 0 after Esc.
#   deb_test.sh BUILD_DIR BOARDSIM
. "$(dirname "$0")/common.sh"
build=$1 boardsim=$2

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (Debian packages cmake, dpkg-dev)"
done
begin_test

make_package DEB "$build/CPackConfig.cmake" deb
deb=$package
dpkg -I "$deb"

field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = boardcheck ] || fail "package name '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "architecture '$(field Architecture)'"
case $(field Section) in
electronics | utils) ;;
*) fail "section '$(field Section)'" ;;
esac
[ -n "$(field Maintainer)" ] || fail "no maintainer"
[ -n "$(field Description)" ] || fail "no description"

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
files=$(dpkg -c "$deb" | awk '{print $NF}' | grep -v '/$')
expect_same "the files of the package" "./usr/bin/tiltcheck
./usr/bin/loopcheck-mcp2200
./usr/bin/loopcheck-ft2232
./usr/share/man/man1/tiltcheck.1.gz
./usr/share/man/man1/loopcheck.1.gz
./usr/share/man/man1/loopcheck-mcp2200.1.gz
./usr/share/man/man1/loopcheck-ft2232.1.gz" "$files"

root=$work/root
dpkg -x "$deb" "$root"
bin=$root/usr/bin

# Each name must start its own variant: no arguments, banner and help, -1.
while read -r program title; do
    timeout 10 "$bin/$program" </dev/null >"$work/$program.out" 2>&1
    status=$?
    grep -qF -- "$title" "$work/$program.out" ||
        fail "$program does not show '$title': $(cat "$work/$program.out")"
    [ $status -eq 255 ] || fail "$program without arguments: exit status $status, not 255"
done <<'TABLE'
tiltcheck Quarlin-MMA7455L breakout board
loopcheck-mcp2200 MCP2200 USB-to-UART breakout board
loopcheck-ft2232 FT2232 USB-to-UART breakout board
TABLE

if command -v man >/dev/null; then
    for page in tiltcheck loopcheck loopcheck-mcp2200 loopcheck-ft2232; do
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

start_simulator "$boardsim" adapter good --zeros 1
# A key to start, a key at the first board's pause, Esc at the next board.
printf 'xx\033' | timeout 30 "$bin/tiltcheck" -p "$port" >"$work/session.out" 2>"$work/session.err"
status=$?
check_tiltcheck_session "$work/session.out" $status
echo "installed tiltcheck: PASS on the simulated board, exit status $status"
