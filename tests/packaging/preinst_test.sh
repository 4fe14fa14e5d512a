#!/usr/bin/env bash
# The package's preinst on the boards it meets: the armhf package refuses an
# ARMv6 Raspberry Pi (1, Zero, Zero W), naming the board, and lets an ARMv7
# or later one in; other architectures' packages are never stopped. The
# board is faked: uname by a stand-in on PATH, /proc/cpuinfo by a bind mount
# in a mount namespace of the test's own.
#   preinst_test.sh PREINST
. "$(dirname "$0")/common.sh"
preinst=$1
[ -f "$preinst" ] || fail "no preinst at $preinst"
command -v unshare >/dev/null || skip "unshare is not installed (Debian package util-linux)"
unshare -rm true 2>/dev/null ||
    skip "no mount namespace of our own here (unshare -rm fails: user namespaces are off)"
begin_test

pi_zero_w='processor	: 0
model name	: ARMv6-compatible processor rev 7 (v6l)
BogoMIPS	: 697.95
CPU architecture: 7
Hardware	: BCM2835
Model		: Raspberry Pi Zero W Rev 1.1'
pi_1='processor	: 0
model name	: ARMv6-compatible processor rev 7 (v6l)
CPU architecture: 7
Hardware	: BCM2835
Model		: Raspberry Pi Model B Rev 2'
pi_3='processor	: 0
model name	: ARMv7 Processor rev 4 (v7l)
CPU architecture: 7
Hardware	: BCM2835
Model		: Raspberry Pi 3 Model B Rev 1.2'
# An ARMv6 core whose kernel calls the machine armv7l: the model name tells.
odd_kernel='processor	: 0
model name	: ARMv6-compatible processor rev 7 (v6l)
Model		: Raspberry Pi Zero Rev 1.3'
# A kernel that names no processor model: the machine tells.
no_model_name='processor	: 0
Model		: Raspberry Pi Model A Plus Rev 1.1'

# run_preinst MACHINE CPUINFO ARCH ACTION: the script's exit status; its
# standard error in $work/preinst.err.
run_preinst() {
    mkdir -p "$work/bin"
    printf '#!/bin/sh\n[ "$1" = -m ] && echo %s && exit 0\nexec /bin/uname "$@"\n' "$1" >"$work/bin/uname"
    chmod +x "$work/bin/uname"
    printf '%s\n' "$2" >"$work/cpuinfo"
    DPKG_MAINTSCRIPT_ARCH=$3 PATH=$work/bin:/usr/bin:/bin unshare -rm sh -c \
        'mount --bind "$1" /proc/cpuinfo && exec sh "$2" "$3"' sh "$work/cpuinfo" "$preinst" "$4" \
        2>"$work/preinst.err"
}

while IFS='|' read -r machine board arch action status named; do
    cpuinfo=${!board}
    run_preinst "$machine" "$cpuinfo" "$arch" "$action"
    got=$?
    what="$arch preinst $action on $board (uname -m $machine)"
    [ $got -eq "$status" ] || fail "$what: exit status $got, not $status: $(cat "$work/preinst.err")"
    if [ "$status" -ne 0 ]; then
        grep -qF "$named has an ARMv6 processor" "$work/preinst.err" ||
            fail "$what: the message does not name '$named': $(cat "$work/preinst.err")"
        grep -qF 'Illegal instruction' "$work/preinst.err" ||
            fail "$what: the message does not say what would happen: $(cat "$work/preinst.err")"
    else
        [ ! -s "$work/preinst.err" ] || fail "$what: says $(cat "$work/preinst.err")"
    fi
    echo "$what: exit status $got"
done <<'TABLE'
armv6l|pi_zero_w|armhf|install|1|Raspberry Pi Zero W Rev 1.1
armv6l|pi_1|armhf|upgrade|1|Raspberry Pi Model B Rev 2
armv7l|odd_kernel|armhf|install|1|Raspberry Pi Zero Rev 1.3
armv6l|no_model_name|armhf|install|1|Raspberry Pi Model A Plus Rev 1.1
armv7l|pi_3|armhf|install|0|
aarch64|pi_3|armhf|install|0|
armv6l|pi_zero_w|armhf|abort-upgrade|0|
armv6l|pi_zero_w|arm64|install|0|
armv6l|pi_zero_w|amd64|install|0|
TABLE
