#!/usr/bin/env bash
# The station's udev rules: their syntax (udev_rules.awk, and udevadm verify
# where this udev has it), that the checker rejects each kind of broken
# rule, the file's place before the seat rules that apply uaccess, and what
# the rules give the station's devices and what they leave alone.
#   udev_rules_test.sh RULES_FILE
. "$(dirname "$0")/common.sh"
rules=$1
checker=$(dirname "$0")/udev_rules.awk
command -v awk >/dev/null || skip "awk is not installed"
begin_test

awk -f "$checker" "$rules" >"$work/ids" 2>&1 || fail "the rules do not pass the check: $(cat "$work/ids")"
expect_same "the USB IDs that the rules match" "id 0403:6001
id 04d8:00df
id 0403:6010" "$(cat "$work/ids")"
echo "syntax: clean; IDs: $(cut -d' ' -f2 "$work/ids" | tr '\n' ' ')"

# uaccess works only when the tag is set before 73-seat-late.rules acts on
# it; files run in the order of their names.
name=$(basename "$rules")
[[ $name == [0-9][0-9]-*.rules ]] || fail "$name has no two-digit order prefix"
[[ $name < 73-seat-late.rules ]] || fail "$name sorts after 73-seat-late.rules: uaccess would not apply"

# Each kind of fault that makes udev drop a rule, made in a copy of the real
# file: the checker must reject it and name the line.
while IFS='|' read -r what from to; do
    broken=$work/broken.rules
    sed "s/$from/$to/" "$rules" >"$broken"
    cmp -s "$rules" "$broken" && fail "case '$what': the substitution changed nothing"
    if awk -f "$checker" "$broken" >"$work/broken.out" 2>&1; then
        fail "case '$what': the checker passed a broken file"
    fi
    grep -q "^$broken:[0-9][0-9]*: " "$work/broken.out" ||
        fail "case '$what': no FILE:LINE in '$(cat "$work/broken.out")'"
    echo "rejected, $what: $(cut -d' ' -f2- "$work/broken.out" | head -1)"
done <<'CASES'
match key assigned|ATTRS{idVendor}=="0403"|ATTRS{idVendor}="0403"
no closing quote|ENV{ID_MM_DEVICE_IGNORE}="1"|ENV{ID_MM_DEVICE_IGNORE}="1
unquoted value|TAG+="uaccess"|TAG+=uaccess
unknown key|SUBSYSTEMS=="usb", ATTRS{idVendor}=="04d8"|SUBSYSTEMZ=="usb", ATTRS{idVendor}=="04d8"
no comma between keys|ATTRS{idVendor}=="04d8", ATTRS|ATTRS{idVendor}=="04d8" ATTRS
GOTO compared|GOTO="boardcheck_end"$|GOTO=="boardcheck_end"
GOTO without its LABEL|LABEL="boardcheck_port"|LABEL="boardcheck_ports"
ENV without a name|ENV{ID_MM_DEVICE_IGNORE}|ENV
upper-case hex ID|"04d8"|"04D8"
CASES

# What the rules give a device: the station's three ports get both
# settings, on add and on the change that the package's scripts trigger;
# other ports, other events and the USB device itself get nothing.
granted="TAG uaccess
ENV ID_MM_DEVICE_IGNORE=1"
while IFS='|' read -r device expected; do
    [ "$expected" = granted ] && expected=$granted
    actual=$(awk -v device="$device" -f "$checker" "$rules")
    expect_same "the rules on '$device'" "$expected" "$actual"
done <<'DEVICES'
ACTION=add SUBSYSTEM=tty KERNEL=ttyUSB0 usb:0403:6001|granted
ACTION=add SUBSYSTEM=tty KERNEL=ttyACM0 usb:04d8:00df|granted
ACTION=add SUBSYSTEM=tty KERNEL=ttyUSB1 usb:0403:6010|granted
ACTION=change SUBSYSTEM=tty KERNEL=ttyUSB3 usb:0403:6010|granted
ACTION=add SUBSYSTEM=tty KERNEL=ttyUSB0 usb:0403:6014|
ACTION=add SUBSYSTEM=tty KERNEL=ttyACM0 usb:04d8:000a|
ACTION=add SUBSYSTEM=tty KERNEL=ttyS0|
ACTION=remove SUBSYSTEM=tty KERNEL=ttyUSB0 usb:0403:6001|
ACTION=add SUBSYSTEM=usb KERNEL=1-2 usb:0403:6001|
ACTION=add SUBSYSTEM=tty KERNEL=ttyGS0 usb:04d8:00df|
DEVICES
echo "the station's ports get uaccess and ID_MM_DEVICE_IGNORE; other devices nothing"

# udev's own check, in udev versions that have it (253 and later).
if ! command -v udevadm >/dev/null; then
    echo "NOTE: no udevadm here (Debian package udev): udev's own check did not run; the own check stands alone"
elif ! udevadm verify --help >/dev/null 2>&1; then
    echo "NOTE: udevadm $(udevadm --version 2>/dev/null) has no 'verify' (udev 253 and later): udev's own check did not run; the own check stands alone"
else
    udevadm verify --no-summary "$rules" || fail "udevadm verify rejects $rules"
    sed 's/TAG+="uaccess"/TAG+="uaccess/' "$rules" >"$work/broken.rules"
    if udevadm verify --no-summary "$work/broken.rules" >/dev/null 2>&1; then
        fail "udevadm verify passed a rule without its closing quote"
    fi
    echo "udevadm verify: clean, and rejects a broken rule"
fi
