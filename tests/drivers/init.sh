#!/bin/busybox sh
# The guest's init: the kernel's serial and USB drivers, the ACM gadget on a
# dummy host controller, then the runner on the console; power off after.
bb=/bin/busybox
$bb mount -t proc proc /proc
$bb mount -t sysfs sysfs /sys
$bb mount -t devtmpfs devtmpfs /dev
$bb mount -t debugfs debugfs /sys/kernel/debug
# In load order: each needs the ones before it.
for module in usb-common usbcore usbmon xhci-hcd xhci-pci usbserial ftdi_sio cdc-acm \
    configfs udc-core libcomposite u_serial usb_f_acm dummy_hcd g_serial; do
    $bb insmod /lib/modules/$module.ko || echo "@@ INFO insmod $module failed"
done
/bin/guest_runner </dev/ttyS0 >/dev/ttyS0 2>&1
# The drivers' own account, for the console log kept when a scenario fails.
$bb dmesg | $bb grep -i -E "usb|ftdi|acm|serial|tty" >/dev/ttyS0
$bb poweroff -f
