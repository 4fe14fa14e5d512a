#!/bin/busybox sh
# The guest's init: the kernel's serial and USB drivers, the ACM gadget on a
# dummy host controller, then the runner on the console (the console= of
# the kernel's command line: ttyS0 on the PC, hvc0 on arm64); power off
# after.
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
$bb mount -t debugfs debugfs /sys/kernel/debug
# boardlog runs the testers on pseudo-terminals.
$bb mkdir -p /dev/pts
$bb mount -t devpts devpts /dev/pts
console=/dev/$($bb sed -n 's/.*console=\([^ ]*\).*/\1/p' /proc/cmdline)
# In load order (each needs the ones before it), with their parameters.
while read -r module parameters; do
    $bb insmod /lib/modules/$module.ko $parameters || echo "@@ INFO insmod $module failed"
done </lib/modules/load
/bin/guest_runner <$console >$console 2>&1
# The drivers' own account, for the console log kept when a scenario fails.
$bb dmesg | $bb grep -i -E "usb|ftdi|acm|serial|tty|pl011" >$console
$bb poweroff -f
