#!/usr/bin/env bash
# Each manual page as the Windows package renders it (its Windows sections,
# cmake/windows-document.cmake, with every formatter installed) holds nothing
# that only Linux has, nor a reference to a page as NAME(1), and the
# testers' pages tell of COM ports, the Device Manager, the Command Prompt's
# keys and COM-PORTS.txt; the same pages as man shows them on Linux hold
# nothing that only Windows has.
#   windows_documents_test.sh RENDER_SCRIPT PAGE...
. "$(dirname "$0")/common.sh"
script=$1
shift
formatters=
for formatter in groff mandoc; do
    command -v "$formatter" >/dev/null && formatters="$formatters $(command -v "$formatter")"
done
[ -n "$formatters" ] || skip "neither groff nor mandoc is installed (Debian package groff-base)"
command -v cmake >/dev/null || skip "cmake is not installed"
begin_test

for page in "$@"; do
    name=$(basename "$page" .1)
    for formatter in $formatters; do
        text=$work/$name.$(basename "$formatter").txt
        cmake -DINPUT="$page" -DOUTPUT="$text" -DFORMATTER="$formatter" -P "$script" ||
            fail "$(basename "$formatter") could not render $name for Windows"
        check_words "Windows:" "$text" "$LINUX_ONLY_WORDS"
        # Headed with its own name, also where one page covers two commands.
        heading=$(tr -d '\r' <"$text" | grep -m 1 -v '^[[:space:]]*$')
        title=$(echo "$name" | tr '[:lower:]' '[:upper:]')
        case $heading in
        "$title(1) "*) ;;
        *) fail "Windows: $name.txt is headed '$heading', not $title(1)" ;;
        esac
        # A Windows station has no man: a page points at the others' .txt
        # files, never at NAME(1). The page's own heading and footer aside.
        references=$(tr -d '\r' <"$text" | grep -v '^[[:space:]]*$' | sed '1d;$d' |
            grep -n -E '[[:alnum:]]\([1-8]\)')
        [ -z "$references" ] || fail "Windows: $name.txt points at manual pages: $references"
        case $name in
        tiltcheck | loopcheck-*)
            for wanted in COM3 'Device Manager' 'Command Prompt' Ctrl-C Esc COM-PORTS.txt; do
                grep -qF -- "$wanted" "$text" || fail "Windows: $name.txt does not speak of $wanted"
            done
            ;;
        esac
    done
    if command -v groff >/dev/null; then
        groff -man -Tascii -P-cbou "$page" >"$work/$name.linux" 2>/dev/null
        check_words "Linux:" "$work/$name.linux" "$WINDOWS_ONLY_WORDS"
        case $name in
        tiltcheck | loopcheck-*)
            for wanted in /dev/serial0 ttyAMA0 ttyS0 dialout udev Ctrl-Z; do
                grep -qF -- "$wanted" "$work/$name.linux" || fail "Linux: $name does not speak of $wanted"
            done
            ;;
        esac
    fi
    echo "$name: Windows text without Linux, Linux page without Windows ($formatters)"
done
