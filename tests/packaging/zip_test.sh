#!/usr/bin/env bash
# The Windows .zip as a station gets it: made by CPack from the MinGW cross
# build, its file list, each program's version resource, the documents
# (COM-port notes, the manual pages as text, the licence) with CRLF line
# ends, programs that need no DLL beyond Windows' own, and the unpacked
# tiltcheck.exe run under Wine against a simulated good board (PASS, then 0
# after Esc).
#   zip_test.sh WINDOWS_BUILD_DIR BOARDSIM WINE_ENV_SCRIPT WINE_PREFIX VERSION "PROGRAM..."
. "$(dirname "$0")/common.sh"
windows_build=$1 boardsim=$2 wine_env=$3 prefix=$4 version=$5 programs=$6

[ -f "$windows_build/CPackConfig.cmake" ] ||
    skip "no Windows cross build configured in $windows_build (make windows; needs g++-mingw-w64-x86-64)"
for program in $programs; do
    [ -f "$windows_build/bin/$program.exe" ] || skip "$windows_build/bin/$program.exe is not built (make windows)"
done
for tool in cpack unzip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
begin_test

make_package ZIP "$windows_build/CPackConfig.cmake" zip
zip=$package
unzip -l "$zip"
# One folder named after the package and version, and in it each program
# with its manual page as text beside it.
folder=boardcheck-$version-windows-x64
expected=$(
    for program in $programs; do printf '%s\n' "$folder/$program.exe" "$folder/$program.txt"; done
    printf '%s\n' "$folder/COM-PORTS.txt" "$folder/LICENSE.txt"
)
expect_same "the files of the zip" "$expected" "$(unzip -Z1 "$zip")"

unzip -q "$zip" -d "$work/unpacked" || fail "unzip failed"
[ "$(ls "$work/unpacked")" = "$folder" ] || fail "the zip unpacks into $(ls "$work/unpacked"), not $folder"
station=$work/unpacked/$folder

# Every line ends in CR LF, the last one too: Notepad shows nothing else
# right. Plain ASCII: no overstrikes or escape sequences of a terminal.
for document in "$station"/*.txt; do
    name=$(basename "$document")
    [ -s "$document" ] || fail "$name is empty"
    [ "$(tail -c 2 "$document" | od -An -tx1 | tr -d ' \n')" = 0d0a ] || fail "$name does not end in CR LF"
    bare=$(grep -c -v $'\r$' "$document")
    [ "$bare" -eq 0 ] || fail "$name has $bare lines without CR LF"
    ! LC_ALL=C grep -q $'[^\t\r -~]' "$document" || fail "$name holds bytes that are not plain text"
done
grep -q 'tiltcheck.exe -p COM' "$station/COM-PORTS.txt" || fail "COM-PORTS.txt shows no tiltcheck command"
grep -q IgnoreHWSerNum "$station/COM-PORTS.txt" || fail "COM-PORTS.txt does not say how a COM number stays with a socket"
grep -q '^MIT License' "$station/LICENSE.txt" && grep -q 'The boardcheck authors' "$station/LICENSE.txt" ||
    fail "LICENSE.txt is not the project's licence"
for program in $programs; do
    grep -q "^$program.exe " "$station/COM-PORTS.txt" || fail "COM-PORTS.txt does not list $program.exe"
    tr -d '\r' <"$station/$program.txt" | sed -n '/^NAME/,/^SYNOPSIS/p' | grep -qF -- "$program" ||
        fail "$program.txt shows no NAME for $program: $(head -12 "$station/$program.txt")"
    check_words "the zip's" "$station/$program.txt" "$LINUX_ONLY_WORDS"
done
check_words "the zip's" "$station/COM-PORTS.txt" "$LINUX_ONLY_WORDS"
echo "documents: CR LF, plain text, a page per program, nothing of Linux"

# The version resource, read back from each program as Windows shows it.
windres=$(command -v x86_64-w64-mingw32-windres)
if [ -n "$windres" ]; then
    binary_version=$(echo "$version.0.0.0" | cut -d. -f1-4 | sed 's/\./, /g')
    for program in $programs; do
        "$windres" -i "$station/$program.exe" -O rc >"$work/$program.rc" 2>"$work/$program.rc.err" ||
            fail "$program.exe: windres cannot read its resources: $(cat "$work/$program.rc.err")"
        while read -r line; do
            grep -qF -- "$line" "$work/$program.rc" ||
                fail "$program.exe: no '$line' in its version resource: $(cat "$work/$program.rc")"
        done <<LINES
FILEVERSION $binary_version
PRODUCTVERSION $binary_version
VALUE "FileVersion", "$version"
VALUE "ProductVersion", "$version"
VALUE "ProductName", "boardcheck"
VALUE "OriginalFilename", "$program.exe"
LINES
        grep -Eq 'VALUE "FileDescription", "[^"]{8,}"' "$work/$program.rc" ||
            fail "$program.exe has no description in its version resource"
    done
    echo "version resources: $version on $programs"
else
    echo "NOTE: x86_64-w64-mingw32-windres is missing; the version resources were not read back"
fi

# A bare Windows PC has its system DLLs and nothing of the compiler's.
objdump=$(command -v x86_64-w64-mingw32-objdump)
if [ -n "$objdump" ]; then
    for exe in "$station"/*.exe; do
        for dll in $("$objdump" -p "$exe" | awk '/DLL Name:/ {print $3}'); do
            case ${dll,,} in
            # cfgmgr32 and setupapi: boardlog asks them for a port's USB identity.
            kernel32.dll | msvcrt.dll | winmm.dll | user32.dll | advapi32.dll | ucrtbase.dll | \
                cfgmgr32.dll | setupapi.dll | api-ms-win-*.dll) ;;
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
        sh "$wine_env" stop "$prefix" >/dev/null 2>&1
    fi
    end_test
}
trap stop_wine EXIT

wine_started=1
# The prefix as the Wine suite has it: none of the machine's own serial
# ports among its COM ports.
sh "$wine_env" start "$prefix" || fail "the Wine prefix did not start"

start_simulator "$boardsim" adapter good --zeros 1
# A COM port of the test's own, linked to the board's pty.
com=COM42
mkdir -p "$prefix/dosdevices"
ln -sfn "$port" "$prefix/dosdevices/${com,,}"

printf 'xx\033' | timeout 120 wine "$station/tiltcheck.exe" -p "$com" \
    >"$work/session.out" 2>"$work/session.err"
status=$?
rm -f "$prefix/dosdevices/${com,,}"
check_tiltcheck_session "$work/session.out" $status
echo "unpacked tiltcheck.exe under Wine: PASS on the simulated board, exit status $status"

# The station log's usage points at its page as the zip has it.
if [ -f "$station/boardlog.exe" ]; then
    timeout 120 wine "$station/boardlog.exe" --help </dev/null >"$work/usage.out" 2>&1 ||
        fail "boardlog.exe --help failed: $(cat "$work/usage.out")"
    grep -qF 'boardlog.txt' "$work/usage.out" && ! grep -qF 'boardlog(1)' "$work/usage.out" ||
        fail "boardlog.exe's usage does not name boardlog.txt: $(cat "$work/usage.out")"
    echo "boardlog.exe --help names boardlog.txt"
fi
