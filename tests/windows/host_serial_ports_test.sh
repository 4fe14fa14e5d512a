#!/usr/bin/env bash
# No Windows program under the suite's Wine reaches the machine's own serial
# ports (ttyS0 is its console):
#  - the suite's prefix has no COM port but the tests' links to ptys, now,
#    after the tests that ran before this one;
#  - in a session started as the suite starts its own (wine-env.sh start),
#    tiltcheck.exe told to use COM1 and loopcheck-mcp2200.exe told to use
#    COM2 open neither /dev/ttyS* nor a COM link, traced with strace, every
#    process of the session included. (The session may still have a device
#    object for COM1 from its start, with no file behind it: the testers
#    then fail to configure it.)
# The traced session runs in a mount namespace of its own in which every
# /dev/ttyS* is /dev/null, so an open shows in the trace without reaching
# the device, on a copy-on-write view of the suite's prefix (overlayfs) with
# a wine server of its own.
#   host_serial_ports_test.sh WINE_ENV_SCRIPT PREFIX WINDOWS_BIN_DIR
# Exit status 77 is a skip, with the reason.
set -u
wine_env=$1 prefix=$2 bin_dir=$3

skip() {
    echo "SKIPPED: $1"
    exit 77
}

if [ "${4:-}" = inside ]; then
    # In the private mount namespace: the machine's serial devices masked,
    # the prefix seen through an overlay. Nothing runs unless every mask
    # is in place.
    work=$5
    for device in /dev/ttyS*; do
        [ -e "$device" ] || continue
        mount --bind /dev/null "$device" || { echo "cannot mask $device"; exit 99; }
    done
    mkdir -p "$work/upper" "$work/overlay-work" "$work/prefix"
    mount -t overlay overlay \
        -o "lowerdir=$prefix,upperdir=$work/upper,workdir=$work/overlay-work" "$work/prefix" ||
        { echo "cannot mount an overlay of $prefix"; exit 99; }
    export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unset DISPLAY WAYLAND_DISPLAY
    # Each run goes on even when the one before failed: the trace is the
    # verdict. (The traced shell expands its own arguments.)
    # shellcheck disable=SC2016
    strace -f -qq -e trace=open,openat,openat2,creat -o "$work/trace" sh -c '
        sh "$1" start "$WINEPREFIX" >"$2/start.out" 2>&1
        echo "start: $?" >>"$2/start.out"
        printf "x\033" | timeout 120 wine "$3/tiltcheck.exe" -p COM1 >"$2/tiltcheck.out" 2>&1
        printf "x\033" | timeout 120 wine "$3/loopcheck-mcp2200.exe" -d COM2 \
            >"$2/loopcheck.out" 2>&1
        sh "$1" stop "$WINEPREFIX" >/dev/null 2>&1' traced "$wine_env" "$work" "$bin_dir"
    umount "$work/prefix"
    exit 0
fi

for program in tiltcheck loopcheck-mcp2200; do
    [ -f "$bin_dir/$program.exe" ] || skip "$bin_dir/$program.exe is not built (make windows)"
done
status=0
if ! sh "$wine_env" check "$prefix"; then
    echo "FAIL: the suite's prefix has COM ports that are not the tests' ptys"
    status=1
fi
command -v strace >/dev/null || skip "strace is not installed (Debian package strace)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Root gets the namespace directly; another user through a user namespace
# of its own, where the kernel allows them.
namespace=(unshare --mount --propagation private)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
"${namespace[@]}" bash "$0" "$wine_env" "$prefix" "$bin_dir" inside "$work"
inside=$?
if [ "$inside" -eq 99 ]; then
    skip "no mount namespace of its own to mask /dev/ttyS* in (root or user namespaces needed)"
fi
[ "$inside" -eq 0 ] || { echo "FAIL: the traced session did not run (status $inside)"; exit 1; }

# A COM port's link is opened by its own path, which the kernel follows:
# one that is there (not ENOENT) is a port that reached a device.
opened=$(grep -E '"/dev/ttyS[0-9]+"|/dosdevices/com[0-9]+"' "$work/trace" | grep -v ' ENOENT ')
if [ -n "$opened" ]; then
    echo "FAIL: a Wine process opened the machine's own serial port:"
    echo "$opened"
    status=1
fi
grep -q '^start: 0$' "$work/start.out" ||
    { echo "FAIL: wine-env.sh start in the traced session:"; cat "$work/start.out"; status=1; }
# The programs got as far as opening the port.
for run in "tiltcheck Opening Quarlin on COM1" "loopcheck Opening COM2"; do
    grep -q "${run#* }" "$work/${run%% *}.out" ||
        { echo "FAIL: ${run%% *} did not open its port:"; cat "$work/${run%% *}.out"; status=1; }
done
opens=$(grep -c 'open' "$work/trace")
[ "$opens" -gt 100 ] || { echo "FAIL: only $opens opens traced: the trace missed the session"; status=1; }
[ $status -eq 0 ] &&
    echo "no /dev/ttyS* among the $opens opens of a Wine session running the testers on COM1 and COM2"
exit $status
