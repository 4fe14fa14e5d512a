#!/usr/bin/env bash
# The manual pages render without a single warning: as man shows them on
# Linux, or with their Windows sections (the register windows set, as the
# Windows package renders them).
#   man_lint.sh groff|mandoc linux|windows PAGE...
. "$(dirname "$0")/common.sh"
tool=$1 platform=$2
shift 2

case $tool in
groff) command -v groff >/dev/null || skip "groff is not installed (Debian package groff-base)" ;;
mandoc) command -v mandoc >/dev/null || skip "mandoc is not installed (Debian package mandoc)" ;;
*) fail "unknown checker '$tool'" ;;
esac

case $platform in
linux | windows) ;;
*) fail "unknown platform '$platform'" ;;
esac
begin_test

for source in "$@"; do
    page=$source
    if [ "$platform" = windows ]; then
        page=$work/$(basename "$source")
        { echo '.nr windows 1'; cat "$source"; } >"$page"
    fi
    if [ "$tool" = groff ]; then
        # -ww: every warning; -z: format, but print nothing but the warnings.
        messages=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
    else
        messages=$(mandoc -Tlint -W style "$page" 2>&1)
    fi
    status=$?
    [ $status -eq 0 ] && [ -z "$messages" ] ||
        fail "$tool on $source ($platform, status $status):
$messages"
    echo "$tool: $(basename "$page") clean ($platform)"
done
