#!/usr/bin/env bash
# The Windows .zip as a station gets it: made by CPack from the MinGW cross
# build, its file list, the COM-port notes with CRLF line ends, programs
# that need no DLL beyond Windows' own, and the unpacked tiltcheck.exe run
# under Wine against a simulated good board (PASS, then 0 after Esc).
#   zip_test.sh WINDOWS_BUILD_DIR BOARDSIM WINE_ENV_SCRIPT WINE_PREFIX
. "$(dirname "$0")/common.sh"
windows_build=$1 boardsim=$2 wine_env=$3 prefix=$4

[ -f "$windows_build/CPackConfig.cmake" ] ||
    skip "no Windows cross build configured in $windows_build (make windows; needs g++-mingw-w64-x86-64)"
for exe in tiltcheck loopcheck-mcp2200 loopcheck-ft2232; do
    [ -f "$windows_build/bin/$exe.exe" ] || skip "$windows_build/bin/$exe.exe is not built (make windows)"
done
for tool in cpack unzip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
begin_test

make_package ZIP "$windows_build/CPackConfig.cmake" zip
zip=$package
unzip -l "$zip"
expect_same "the files of the zip" "tiltcheck.exe
loopcheck-mcp2200.exe
loopcheck-ft2232.exe
COM-PORTS.txt" "$(unzip -Z1 "$zip")"

station=$work/station
unzip -q "$zip" -d "$station" || fail "unzip failed"

notes=$station/COM-PORTS.txt
[ -s "$notes" ] || fail "COM-PORTS.txt is empty"
# Every line ends in CR LF, the last one too: Notepad shows nothing else right.
[ "$(tail -c 2 "$notes" | od -An -tx1 | tr -d ' \n')" = 0d0a ] ||
    fail "COM-PORTS.txt does not end in CR LF"
bare=$(grep -c -v $'\r$' "$notes")
[ "$bare" -eq 0 ] || fail "COM-PORTS.txt has $bare lines without CR LF"
grep -q 'tiltcheck.exe -p COM' "$notes" || fail "COM-PORTS.txt shows no tiltcheck command"

# A bare Windows PC has its system DLLs and nothing of the compiler's.
objdump=$(command -v x86_64-w64-mingw32-objdump)
if [ -n "$objdump" ]; then
    for exe in "$station"/*.exe; do
        for dll in $("$objdump" -p "$exe" | awk '/DLL Name:/ {print $3}'); do
            case ${dll,,} in
            kernel32.dll | msvcrt.dll | winmm.dll | user32.dll | advapi32.dll | ucrtbase.dll | \
                api-ms-win-*.dll) ;;
            *) fail "$(basename "$exe") needs $dll, which a bare Windows PC lacks" ;;
            esac
        done
    done
else
    echo "NOTE: x86_64-w64-mingw32-objdump is missing; the DLL imports were not checked"
fi

command -v wine >/dev/null && command -v wineserver >/dev/null ||
    skip "the zip is right, but wine is not installed (Debian packages wine, wine64) to run it"

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine_started=
stop_wine() {
    if [ -n "$wine_started" ]; then
        if [ -f "$wine_env" ]; then
            sh "$wine_env" stop "$prefix" >/dev/null 2>&1
        else
            wineserver -k >/dev/null 2>&1
        fi
    fi
    end_test
}
trap stop_wine EXIT

wine_started=1
if [ -f "$wine_env" ]; then
    sh "$wine_env" start "$prefix" || fail "the Wine prefix did not start"
else
    # A minimal private prefix: a server of its own, then the prefix made.
    mkdir -p "$prefix"
    wineserver -k >/dev/null 2>&1
    wineserver -f -p </dev/null >"$prefix.server.log" 2>&1 &
    wineboot -i </dev/null >>"$prefix.server.log" 2>&1 || fail "wineboot failed"
fi

start_simulator "$boardsim" adapter good --zeros 1
# Above the ports that Wine maps to the host's serial devices.
com=COM42
mkdir -p "$prefix/dosdevices"
ln -sfn "$port" "$prefix/dosdevices/${com,,}"

printf 'xx\033' | timeout 120 wine "$station/tiltcheck.exe" -p "$com" \
    >"$work/session.out" 2>"$work/session.err"
status=$?
rm -f "$prefix/dosdevices/${com,,}"
check_tiltcheck_session "$work/session.out" $status
echo "unpacked tiltcheck.exe under Wine: PASS on the simulated board, exit status $status"
