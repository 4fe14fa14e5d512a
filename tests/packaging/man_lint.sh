#!/usr/bin/env bash
# The manual pages render without a single warning.
#   man_lint.sh groff|mandoc PAGE...
. "$(dirname "$0")/common.sh"
tool=$1
shift

case $tool in
groff) command -v groff >/dev/null || skip "groff is not installed (Debian package groff-base)" ;;
mandoc) command -v mandoc >/dev/null || skip "mandoc is not installed (Debian package mandoc)" ;;
*) fail "unknown checker '$tool'" ;;
esac

for page in "$@"; do
    if [ "$tool" = groff ]; then
        # -ww: every warning; -z: format, but print nothing but the warnings.
        messages=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
    else
        messages=$(mandoc -Tlint -W style "$page" 2>&1)
    fi
    status=$?
    [ $status -eq 0 ] && [ -z "$messages" ] ||
        fail "$tool on $page (status $status):
$messages"
    echo "$tool: $(basename "$page") clean"
done
