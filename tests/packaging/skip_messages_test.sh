#!/usr/bin/env bash
# A check that cannot run says what is missing: the udev check without
# udevadm, and with a udevadm that has no verify; the real-driver suite
# without QEMU, and with a busybox that is not static.
#   skip_messages_test.sh SOURCE_DIR
. "$(dirname "$0")/common.sh"
source_dir=$1
# The interpreter itself, not a wrapper that would look for a shell on
# the narrowed PATHs below.
python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -x "$python" ] ||
    skip "python3 is not installed"
begin_test

# A PATH with every program of this machine but udevadm.
mkdir "$work/bin" "$work/fake"
for dir in /usr/local/bin /usr/bin /bin; do
    for program in "$dir"/*; do
        name=$(basename "$program")
        [ "$name" = udevadm ] || [ -e "$work/bin/$name" ] || ln -s "$program" "$work/bin/$name"
    done
done
udev_check() {
    PATH=$1 bash "$source_dir/tests/packaging/udev_rules_test.sh" \
        "$source_dir/packaging/60-boardcheck.rules" >"$work/udev.out" 2>&1 ||
        fail "the udev check failed: $(cat "$work/udev.out")"
    grep -F -- "$2" "$work/udev.out" || fail "the udev check does not say '$2': $(tail -3 "$work/udev.out")"
}
udev_check "$work/bin" "NOTE: no udevadm here (Debian package udev)"
# udev 252 answers verify with an unknown verb.
cat >"$work/fake/udevadm" <<'UDEVADM'
#!/bin/sh
case $1 in
--version) echo 252 ;;
*) echo "Unknown command verb '$1'." >&2; exit 1 ;;
esac
UDEVADM
chmod +x "$work/fake/udevadm"
udev_check "$work/fake:$work/bin" "NOTE: udevadm 252 has no 'verify' (udev 253 and later)"

drivers_suite() {
    PATH=$1 "$python" "$source_dir/tests/drivers/run_suite.py" --boardsim /nonexistent \
        --source "$source_dir" --static-build "$work/static" >"$work/drivers.out" 2>&1
    status=$?
    [ $status -eq 77 ] || fail "the driver suite: exit status $status, not a skip: $(cat "$work/drivers.out")"
    grep -F -- "$2" "$work/drivers.out" || fail "the driver suite does not say '$2': $(cat "$work/drivers.out")"
}
mkdir "$work/empty"
drivers_suite "$work/empty" "SKIPPED: qemu-system-x86_64 is not installed (Debian package qemu-system-x86)"
printf '#!/bin/sh\nexit 1\n' >"$work/fake/qemu-system-x86_64"
chmod +x "$work/fake/qemu-system-x86_64"
# apt-get as it is, so that a machine without a kernel cached gets past it.
if command -v apt-get >/dev/null; then ln -s "$(command -v apt-get)" "$work/fake/apt-get"; fi
drivers_suite "$work/fake" "SKIPPED: no busybox for the guest (Debian package busybox-static)"
# A dynamically linked program in busybox's place.
ln -s "$(command -v env)" "$work/fake/busybox"
drivers_suite "$work/fake" "SKIPPED: $work/fake/busybox is not statically linked"
