#!/usr/bin/env bash
# Debian's own package checks on the .deb as CPack makes it from this build:
# lintian with its pedantic and informational tags must find nothing. An
# override, where one is ever needed, goes in the package with its reason.
#   deb_lintian.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
build=$1

for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null ||
        skip "$tool is not installed (Debian packages cmake, dpkg-dev)"
done
command -v lintian >/dev/null || skip "lintian is not installed (Debian package lintian)"
begin_test

make_package DEB "$build/CPackConfig.cmake" deb
# stderr: lintian's own notes (such as running as root), not findings.
lintian --pedantic -I --fail-on error,warning,info,pedantic "$package" >"$work/lintian.out" 2>"$work/lintian.err"
status=$?
cat "$work/lintian.out"
if [ $status -ne 0 ] || grep -q '^[EWIPX]: ' "$work/lintian.out"; then
    fail "lintian --pedantic -I (status $status): $(cat "$work/lintian.out" "$work/lintian.err")"
fi
echo "lintian $(lintian --version | awk '{print $2}') --pedantic -I: clean"
