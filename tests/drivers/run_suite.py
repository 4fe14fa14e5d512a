#!/usr/bin/env python3
"""The real-driver suite, host half.

Boots one small Linux guest under QEMU whose serial ports are real kernel
drivers (ftdi_sio on emulated FT232 devices, cdc_acm through the
dummy_hcd/g_serial pair, and the machine's own UARTs: 8250 on emulated 16550s
in the amd64 guest, amba-pl011 in the arm64 guest) and plays the boards on the
host end with the board simulator, one simulator per emulated device. Every
simulator starts before the guest and outlives it: QEMU's serial chardev does
not reconnect to a pty that went away. The guest's runner (guest_runner.cpp)
runs the scenarios and asks over the console for what only the host can do
(unplugging and replugging a USB device); this script prints its verdicts
and figures.

--arch picks the guest: amd64 (the PC machine, programs built natively), or
arm64 or armhf (QEMU's virt machine, programs cross-built with Debian's
cross compilers, Debian's kernel and static busybox fetched as packages of
that architecture, which must be in dpkg's architectures). An ARM guest's
console is a virtio console (hvc0), which leaves its one PL011 (ttyAMA0) to
a board; the host switches that UART between simulators on the guest's
request.

A guest that hangs, or whose runner stops outside a scenario, is booted
again (fresh simulators, a fresh QEMU) and its runner goes on after the
scenarios started before; the closing lines list every failure.

Exit status: 0 when every scenario passed, 1 otherwise, 77 (a skip, with the
reason printed) where QEMU, a static busybox, a cross compiler or the kernel
package is missing.
"""
import argparse
import glob
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

SKIP = 77
MODULES = {
    "usb-common": "drivers/usb/common/usb-common.ko",
    "usbcore": "drivers/usb/core/usbcore.ko",
    "usbmon": "drivers/usb/mon/usbmon.ko",
    "xhci-hcd": "drivers/usb/host/xhci-hcd.ko",
    "xhci-pci": "drivers/usb/host/xhci-pci.ko",
    "usbserial": "drivers/usb/serial/usbserial.ko",
    "ftdi_sio": "drivers/usb/serial/ftdi_sio.ko",
    "cdc-acm": "drivers/usb/class/cdc-acm.ko",
    "configfs": "fs/configfs/configfs.ko",
    "udc-core": "drivers/usb/gadget/udc/udc-core.ko",
    "libcomposite": "drivers/usb/gadget/libcomposite.ko",
    "u_serial": "drivers/usb/gadget/function/u_serial.ko",
    "usb_f_acm": "drivers/usb/gadget/function/usb_f_acm.ko",
    "dummy_hcd": "drivers/usb/gadget/udc/dummy_hcd.ko",
    "g_serial": "drivers/usb/gadget/legacy/g_serial.ko",
}
# The arm64 guest's console, loaded before everything else.
CONSOLE_MODULES = {
    "virtio_mmio": "drivers/virtio/virtio_mmio.ko",
    "virtio_console": "drivers/char/virtio_console.ko",
}
PROGRAMS = ["tiltcheck", "loopcheck-mcp2200", "loopcheck-ft2232", "boardlog",
            "drivers_guest_runner"]
# The serial number the cdc_acm gadget reports (guest_runner.cpp checks it).
ACM_SERIAL = "BCACM0001"

# The boards, as guest_runner.cpp expects them: (chardev id, simulator
# arguments, USB port, the FT232's serial number).
USB_BOARDS = [
    ("adapter", ["adapter", "--board", "good", "--zeros", "1"], 1, "BCADAPTER01"),
    ("loopback", ["loopback", "--board", "good"], 2, "BCLOOP0002"),
    ("nochip", ["adapter", "--board", "no-chip", "--zeros", "1"], 3, "BCNOCHIP03"),
]
UART_BOARDS = [
    ("uart1", ["adapter", "--board", "good", "--zeros", "1"], "isa-serial,index=1"),
    ("uart2", ["loopback", "--board", "good"], "isa-serial,index=2"),
    ("uart3", ["loopback", "--board", "good"], "isa-serial,index=3"),
    ("uart4", ["loopback", "--board", "no-jumper"], "pci-serial"),
]
# The arm64 guest's PL011 has one of these at its far end at a time, as the
# guest asks: (name, simulator arguments).
PL011_BOARDS = [
    ("adapter", ["adapter", "--board", "good", "--zeros", "1"]),
    ("loopback", ["loopback", "--board", "good"]),
    ("no-jumper", ["loopback", "--board", "no-jumper"]),
]


class Arch:
    """What differs between the guests."""

    def __init__(self, name, qemu, kernel_cpu, console, machine, toolchain, console_modules,
                 compiler=None, flavour=None):
        self.name = name
        self.compiler = compiler
        self.flavour = flavour or name
        self.qemu = qemu
        self.console = console
        self.machine = machine + kernel_cpu
        self.toolchain = toolchain
        self.console_modules = console_modules

    @property
    def foreign(self):
        return self.toolchain is not None

    def qualified(self, package):
        """A package name as apt takes it for this architecture."""
        return f"{package}:{self.name}" if self.foreign else package


ARCHES = {
    "amd64": Arch("amd64", "qemu-system-x86_64", [], "ttyS0", ["-machine", "pc"], None, {}),
    "arm64": Arch("arm64", "qemu-system-aarch64", ["-cpu", "cortex-a57"], "hvc0",
                  ["-machine", "virt"], "aarch64-linux-gnu.cmake", CONSOLE_MODULES,
                  "aarch64-linux-gnu-g++"),
    # Without LPAE the kernel reaches the PCI host (and its xhci) only below 4 GB.
    "armhf": Arch("armhf", "qemu-system-arm", ["-cpu", "cortex-a15"], "hvc0",
                  ["-machine", "virt,highmem=off"], "arm-linux-gnueabihf.cmake", CONSOLE_MODULES,
                  "arm-linux-gnueabihf-g++", "armmp"),
}


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def say(text):
    print(text, flush=True)


def is_static_elf(path):
    """An ELF file without a program interpreter needs no shared libraries."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2):
        return False
    if data[4] == 2:  # 64-bit
        phoff = int.from_bytes(data[32:40], "little")
        phentsize = int.from_bytes(data[54:56], "little")
        phnum = int.from_bytes(data[56:58], "little")
    else:
        phoff = int.from_bytes(data[28:32], "little")
        phentsize = int.from_bytes(data[42:44], "little")
        phnum = int.from_bytes(data[44:46], "little")
    for i in range(phnum):
        entry = phoff + i * phentsize
        if int.from_bytes(data[entry:entry + 4], "little") == 3:  # PT_INTERP
            return False
    return True


# ---- The kernel -------------------------------------------------------------

def kernel_cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "boardcheck")


def candidate_kernel(arch):
    """(package, version) of the kernel that linux-image-ARCH points at, or None."""
    try:
        depends = subprocess.run(["apt-cache", "depends", arch.qualified(f"linux-image-{arch.flavour}")],
                                 capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    package = None
    for line in depends.splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            package = line.split()[1].split(":")[0]
            break
    if package is None:
        return None
    return package, package_version(arch.qualified(package))


def package_version(package):
    show = subprocess.run(["apt-cache", "show", "--no-all-versions", package],
                          capture_output=True, text=True, timeout=60).stdout
    for line in show.splitlines():
        if line.startswith("Version:"):
            return line.split()[1]
    return None


def fetch_package(package, version, keep):
    """Downloads a package once into the cache: keep(unpacked, kept) copies
    what the suite needs from the unpacked package into the kept folder, or
    returns why it cannot (and the suite is skipped)."""
    root = kernel_cache_root()
    name = package.split(":")[0]
    wanted = os.path.join(root, f"{name}_{version.replace(':', '%3a')}")
    if os.path.isfile(os.path.join(wanted, "ready")):
        return wanted
    say(f"fetching {package} {version} into {root} (once)")
    os.makedirs(root, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=root) as scratch:
        # apt's own user must be able to write where it downloads.
        os.chmod(scratch, 0o777)
        got = subprocess.run(["apt-get", "download", package], cwd=scratch,
                             capture_output=True, text=True)
        debs = glob.glob(os.path.join(scratch, "*.deb"))
        if got.returncode != 0 or len(debs) != 1:
            skip(f"apt-get download {package} failed: {got.stderr.strip()[-300:]}")
        unpacked = os.path.join(scratch, "x")
        subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True)
        kept = os.path.join(scratch, "kept")
        os.makedirs(kept)
        why = keep(unpacked, kept)
        if why:
            skip(f"{package}: {why}")
        with open(os.path.join(kept, "ready"), "w") as f:
            f.write(f"{name} {version}\n")
        shutil.rmtree(wanted, ignore_errors=True)
        os.rename(kept, wanted)
    return wanted


def guest_modules(arch):
    return {**arch.console_modules, **MODULES}


def fetch_kernel(arch):
    """The directory holding vmlinuz and the modules, fetched once per version."""
    candidate = candidate_kernel(arch)
    if candidate is not None and candidate[1] is not None:
        package, version = candidate

        def keep(unpacked, kept):
            vmlinuz = glob.glob(os.path.join(unpacked, "boot", "vmlinuz-*"))
            trees = glob.glob(os.path.join(unpacked, "lib", "modules", "*", "kernel"))
            if len(vmlinuz) != 1 or len(trees) != 1:
                return "no kernel and module tree"
            shutil.copy(vmlinuz[0], os.path.join(kept, "vmlinuz"))
            with open(os.path.join(os.path.dirname(trees[0]), "modules.builtin")) as f:
                builtin = {line.strip()[len("kernel/"):] for line in f}
            for name, relative in guest_modules(arch).items():
                source = os.path.join(trees[0], relative)
                if relative in builtin:
                    continue  # in the kernel itself: nothing to load
                if not os.path.isfile(source):
                    return f"no {relative}"
                shutil.copy(source, os.path.join(kept, name + ".ko"))
            return None

        return fetch_package(arch.qualified(package), version, keep), package, version
    # No package index: any kernel fetched before will do.
    cached = sorted(glob.glob(os.path.join(kernel_cache_root(), f"linux-image-*-{arch.flavour}_*",
                                           "ready")))
    if not cached:
        if arch.foreign:
            skip(f"no {arch.name} packages in apt's index (dpkg --add-architecture {arch.name} "
                 f"&& apt-get update), and no {arch.name} kernel in {kernel_cache_root()}")
        skip(f"no Debian package index to find linux-image-{arch.name} in, and no kernel in "
             + kernel_cache_root())
    package, version = open(cached[-1]).read().split()
    return os.path.dirname(cached[-1]), package, version


def guest_busybox(arch):
    """A static busybox for the guest: the host's own for amd64, Debian's
    busybox-static package for another architecture (fetched once)."""
    if not arch.foreign:
        busybox = shutil.which("busybox")
        if busybox is None:
            skip("no busybox for the guest (Debian package busybox-static)")
        if not is_static_elf(busybox):
            skip(f"{busybox} is not statically linked, and the guest has no libraries for it "
                 "(Debian package busybox-static)")
        return busybox
    package = arch.qualified("busybox-static")
    version = package_version(package)
    if version is None:
        cached = sorted(glob.glob(os.path.join(kernel_cache_root(), "busybox-static_*_" +
                                               arch.name, "busybox")))
        if not cached:
            skip(f"no {package} in apt's index (dpkg --add-architecture {arch.name} "
                 "&& apt-get update)")
        return cached[-1]

    def keep(unpacked, kept):
        source = os.path.join(unpacked, "bin", "busybox")
        if not os.path.isfile(source) or not is_static_elf(source):
            return "no static bin/busybox"
        shutil.copy(source, os.path.join(kept, "busybox"))
        return None

    return os.path.join(fetch_package(package, f"{version}_{arch.name}", keep), "busybox")


# ---- The guest's programs and its initramfs ---------------------------------

def run_quietly(command):
    """Runs a build step; its output is shown only when it fails."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        print(done.stdout[-6000:])
        raise SystemExit(f"failed: {' '.join(command)}")


def build_static_programs(source, build, jobs, arch):
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        cross = []
        if arch.foreign:
            cross = ["-DCMAKE_TOOLCHAIN_FILE=" +
                     os.path.join(source, "cmake", arch.toolchain)]
        run_quietly(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DCMAKE_EXE_LINKER_FLAGS=-static", "-DBOARDCHECK_WINDOWS_TESTS=OFF",
                     "-DBOARDCHECK_DRIVERS_GUEST_ONLY=ON"] + cross)
    run_quietly(["cmake", "--build", build, "-j", str(jobs), "--target"] + PROGRAMS)
    paths = {}
    for program in PROGRAMS:
        path = os.path.join(build, "bin", program)
        if not is_static_elf(path):
            raise SystemExit(f"{path} is not a static program")
        paths[program] = path
    return paths


def cpio_entry(name, mode, data=b"", rdev=(0, 0)):
    header = "070701" + "".join(f"{v:08x}" for v in (
        0, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0))
    entry = header.encode() + name.encode() + b"\0"
    entry += b"\0" * (-len(entry) % 4) + data
    return entry + b"\0" * (-len(entry) % 4)


def write_initramfs(path, programs, kernel_dir, source, arch, busybox):
    """A newc archive: busybox, the init script, the programs, the modules
    and the order (with their parameters) init loads them in."""
    entries = []
    for directory in ("bin", "dev", "proc", "sys", "lib", "lib/modules", "tmp"):
        entries.append(cpio_entry(directory, 0o040755))
    entries.append(cpio_entry("dev/console", 0o020600, rdev=(5, 1)))

    def add_file(name, source_path, mode=0o100755):
        with open(source_path, "rb") as f:
            entries.append(cpio_entry(name, mode, f.read()))

    add_file("bin/busybox", busybox)
    add_file("init", os.path.join(source, "tests", "drivers", "init.sh"))
    for program, program_path in programs.items():
        name = "guest_runner" if program == "drivers_guest_runner" else program
        add_file("bin/" + name, program_path)
    load = []
    for module in guest_modules(arch):
        if not os.path.isfile(os.path.join(kernel_dir, module + ".ko")):
            continue  # built into this kernel
        add_file(f"lib/modules/{module}.ko", os.path.join(kernel_dir, module + ".ko"), 0o100644)
        load.append(module + (f" iSerialNumber={ACM_SERIAL}" if module == "g_serial" else ""))
    entries.append(cpio_entry("lib/modules/load", 0o100644, ("\n".join(load) + "\n").encode()))
    entries.append(cpio_entry("TRAILER!!!", 0))
    with open(path, "wb") as f:
        f.write(b"".join(entries))


# ---- The host ends of the lines ---------------------------------------------

class Simulator:
    def __init__(self, boardsim, args, work, name):
        self.log = open(os.path.join(work, name + ".log"), "w")
        self.process = subprocess.Popen([boardsim] + args, stdout=subprocess.PIPE,
                                        stderr=self.log, stdin=subprocess.DEVNULL, text=True)
        self.port = self.process.stdout.readline().strip()
        if not self.port:
            raise SystemExit(f"boardsim {' '.join(args)} gave no port")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def connect_when_listening(path):
    """QEMU makes its unix sockets some time after it starts: tries until
    one takes the connection, for at most 30 s."""
    deadline = time.monotonic() + 30
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class Monitor:
    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self):
        self.sock = connect_when_listening(self.path)
        self.read_prompt()

    def read_prompt(self):
        text = b""
        while not text.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("monitor closed")
            text += chunk
        return text.decode(errors="replace")

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        reply = self.read_prompt()
        # The monitor echoes the command line; what follows is its answer.
        lines = [l for l in reply.replace("\r", "").split("\n")[1:] if l and l != "(qemu) "]
        return "\n".join(l for l in lines if not l.startswith("\x1b"))


SERIALS = {name: serial for name, _, _, serial in USB_BOARDS}


def usb_device(name, port):
    return f"usb-serial,id={name},chardev={name},bus=xhci.0,port={port},serial={SERIALS[name]}"


class UartSwitch:
    """The far end of the arm64 guest's PL011: QEMU's socket chardev joined
    to one simulator at a time. Bytes from the guest go to the chosen one;
    what the others send is dropped."""

    def __init__(self, path, simulators):
        self.path = path
        self.ports = {}
        for name, simulator in simulators.items():
            fd = os.open(simulator.port, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            self.ports[name] = fd
        self.chosen = None
        self.sock = None

    def start(self):
        self.sock = connect_when_listening(self.path)
        threading.Thread(target=self.run, daemon=True).start()

    def choose(self, name):
        if name not in self.ports:
            return "error no PL011 board " + name
        self.chosen = name
        return "ok"

    def run(self):
        watched = [self.sock] + list(self.ports.values())
        while True:
            ready, _, _ = select.select(watched, [], [])
            for source in ready:
                if source is self.sock:
                    data = self.sock.recv(4096)
                    if not data:
                        return
                    if self.chosen is not None:
                        os.write(self.ports[self.chosen], data)
                    continue
                try:
                    data = os.read(source, 4096)
                except OSError:
                    watched.remove(source)
                    continue
                if self.chosen is not None and source == self.ports[self.chosen]:
                    self.sock.sendall(data)


def accelerator():
    """KVM where it boots an ordinary kernel; TCG under a PVM host."""
    if os.path.exists("/sys/module/kvm_pvm"):
        return "tcg", "/sys/module/kvm_pvm exists: KVM here runs PVM guests only"
    if os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "kvm:tcg", "/dev/kvm; TCG if KVM cannot start"
    return "tcg", "no usable /dev/kvm"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--static-build", required=True)
    parser.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 2))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    parser.add_argument("--only", default="", help="run only the scenarios whose names hold this")
    parser.add_argument("--arch", choices=sorted(ARCHES), default="amd64",
                        help="the guest's architecture")
    options = parser.parse_args()
    started = time.monotonic()
    arch = ARCHES[options.arch]

    qemu = shutil.which(arch.qemu)
    if qemu is None:
        skip(f"{arch.qemu} is not installed (Debian package "
             f"{'qemu-system-arm' if arch.foreign else 'qemu-system-x86'})")
    if arch.foreign and shutil.which(arch.compiler) is None:
        skip(f"{arch.compiler} is not installed (Debian package g++-{arch.compiler[:-4]})")
    if shutil.which("apt-get") is None and not glob.glob(
            os.path.join(kernel_cache_root(), f"linux-image-*-{arch.flavour}_*", "ready")):
        skip("no apt-get to fetch a kernel with, and no kernel in " + kernel_cache_root())
    busybox = guest_busybox(arch)

    kernel_dir, package, version = fetch_kernel(arch)
    say(f"kernel: {package} {version} (cached in {kernel_dir})")
    programs = build_static_programs(options.source, os.path.abspath(options.static_build),
                                     options.jobs, arch)
    built = time.monotonic()

    work = tempfile.mkdtemp(prefix="boardcheck-drivers.")
    initramfs = os.path.join(work, "initramfs.cpio")
    write_initramfs(initramfs, programs, kernel_dir, options.source, arch, busybox)
    accel, why = accelerator() if not arch.foreign else ("tcg", "another architecture")
    say(f"accelerator: {accel} ({why})")

    run = Run()
    # A guest that hangs, or whose runner stops, before the end is booted
    # again past the scenarios it had started: one scenario that fails that
    # way must not cost the report of those after it.
    for boot in range(1 + GUEST_RESTARTS):
        if boot > 0:
            say(f"booting the guest again, past the {run.started} scenarios started so far")
        if not boot_guest(options, arch, accel, kernel_dir, initramfs, work, boot, run):
            break
        if not run.started_this_boot:
            break  # it stops before any scenario: so would another boot
    else:
        run.fail("guest", f"it stopped early in each of {GUEST_RESTARTS + 1} boots")
    if options.keep or run.failures:
        say(f"scratch folder kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)

    finished = time.monotonic()
    say("")
    say("real-driver figures (emulated: they swing 2x from run to run):")
    for text in run.figures:
        say(f"  {text}")
    if run.failures:
        say(f"failed ({len(run.failures)}):")
        for name, reason in run.failures:
            say(f"  {name}: {reason}")
    say(f"{arch.name} guest: {run.passed} passed, {len(run.failures)} failed; "
        f"build {built - started:.0f} s, guest {finished - built:.0f} s, "
        f"whole suite {finished - started:.0f} s")
    return 0 if not run.failures and run.done_ok else 1


# Boots of the guest after the first, for a guest that hung or ended early.
GUEST_RESTARTS = 3


class Run:
    """What the guests have reported, over every boot."""

    def __init__(self):
        self.passed = 0
        self.failures = []  # (scenario, reason)
        self.figures = []
        self.started = 0  # scenarios started, over every boot
        self.started_this_boot = 0
        self.current = None  # the scenario started and not yet judged
        self.done_ok = False

    def fail(self, name, reason):
        self.failures.append((name, reason))
        say(f"FAIL {name}: {reason}")
        self.current = None


def boot_guest(options, arch, accel, kernel_dir, initramfs, work, boot, run):
    """One boot of the guest, its runner skipping the scenarios started in
    the boots before. True when it stopped before the runner's end."""
    simulators = []
    qemu_process = None
    run.started_this_boot = 0
    run.current = None
    got_done = False
    runner_stopped = False
    try:
        kernel_options = (f"console={arch.console} loglevel=1 8250.nr_uarts=8 panic=-1" +
                          (" drivers.only=" + options.only.encode().hex() if options.only else "") +
                          (f" drivers.skip={run.started}" if run.started else ""))
        command = [shutil.which(arch.qemu)] + arch.machine + [
                   "-m", "512", "-smp", "2",
                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                   "-kernel", os.path.join(kernel_dir, "vmlinuz"), "-initrd", initramfs,
                   "-append", kernel_options,
                   "-chardev", "stdio,id=console,signal=off",
                   "-monitor", f"unix:{work}/monitor-{boot},server=on,wait=off",
                   "-device", "qemu-xhci,id=xhci"]
        if arch.foreign:
            command += ["-device", "virtio-serial-device",
                        "-device", "virtconsole,chardev=console"]
        else:
            command += ["-device", "isa-serial,index=0,chardev=console"]
        for choice in accel.split(":"):
            command += ["-accel", choice]
        # Boards of their own for each boot: QEMU's serial chardev does not
        # take over a pty that another QEMU had.
        for name, args, port, _ in USB_BOARDS:
            simulator = Simulator(options.boardsim, args, work, name)
            simulators.append(simulator)
            command += ["-chardev", f"serial,id={name},path={simulator.port}",
                        "-device", usb_device(name, port)]
        uart_switch = None
        if arch.foreign:
            pl011_simulators = {}
            for name, args in PL011_BOARDS:
                pl011_simulators[name] = Simulator(options.boardsim, args, work, "pl011-" + name)
                simulators.append(pl011_simulators[name])
            uart_switch = UartSwitch(os.path.join(work, f"pl011-{boot}"), pl011_simulators)
            command += ["-chardev", f"socket,id=pl011,path={uart_switch.path},server=on,wait=off",
                        "-serial", "chardev:pl011"]
        else:
            for name, args, device in UART_BOARDS:
                simulator = Simulator(options.boardsim, args, work, name)
                simulators.append(simulator)
                command += ["-chardev", f"serial,id={name},path={simulator.port}",
                            "-device", f"{device},chardev={name}"]

        qemu_log = open(os.path.join(work, f"qemu-{boot}.log"), "w")
        booted = time.monotonic()
        qemu_process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=qemu_log)
        monitor = Monitor(os.path.join(work, f"monitor-{boot}"))
        monitor.connect()
        if uart_switch is not None:
            uart_switch.start()
        usb_ports = {name: port for name, _, port, _ in USB_BOARDS}
        console_path = os.path.join(work, f"console-{boot}.log")
        console_log = open(console_path, "wb")

        def answer(text):
            qemu_process.stdin.write(b"## " + text.encode() + b"\n")
            qemu_process.stdin.flush()

        def handle(request):
            words = request.split()
            if words[0] == "unplug":
                return monitor.command(f"device_del {words[1]}") or "ok"
            if words[0] == "plug":
                # "plug NAME" into its own USB port, "plug NAME PORT" into another.
                port = int(words[2]) if len(words) > 2 else usb_ports[words[1]]
                deadline = time.monotonic() + 60
                while True:
                    reply = monitor.command("device_add " + usb_device(words[1], port))
                    if not reply:
                        return "ok"
                    # The unplugged device lets go of its id and chardev a
                    # little after the guest has seen it go.
                    held = "Duplicate" in reply or "is in use" in reply
                    if not held or time.monotonic() > deadline:
                        return "error " + reply
                    time.sleep(0.05)
            if words[0] == "uart" and uart_switch is not None:
                return uart_switch.choose(words[1])
            return "error unknown request " + request

        # A guest that hangs is ended: every wait in the runner is bounded
        # well below this, so silence this long means the guest is stuck.
        last_line = [time.monotonic()]
        silent = []

        def watchdog():
            while qemu_process.poll() is None:
                if time.monotonic() - last_line[0] > 240:
                    silent.append(True)
                    qemu_process.kill()
                    return
                time.sleep(1)

        threading.Thread(target=watchdog, daemon=True).start()
        first_line = None
        for raw in iter(qemu_process.stdout.readline, b""):
            console_log.write(raw)
            console_log.flush()
            line = raw.decode(errors="replace").rstrip("\r\n")
            if not line.startswith("@@ "):
                continue
            message = line[3:]
            if first_line is None:
                first_line = time.monotonic()
                say(f"guest up after {first_line - booted:.1f} s")
            kind, _, rest = message.partition(" ")
            if kind == "START":
                run.current = rest
                run.started += 1
                run.started_this_boot += 1
            elif kind == "PASS":
                run.passed += 1
                run.current = None
                say(f"PASS {rest}")
            elif kind == "FAIL":
                name, _, reason = rest.partition(": ")
                run.fail(name, reason)
                # Outside every scenario: the runner gives up on the rest.
                runner_stopped = runner_stopped or name == "suite"
            elif kind == "FIGURE":
                run.figures.append(rest)
                say(f"  figure: {rest}")
            elif kind == "INFO":
                say(rest)
            elif kind == "REQ":
                answer(handle(rest))
            elif kind == "DONE":
                run.done_ok = rest == "ok"
                got_done = True
                break
            last_line[0] = time.monotonic()
        # The rest of the console, up to the guest's power-off.
        closer = threading.Timer(30, qemu_process.kill)
        closer.start()
        console_log.write(qemu_process.stdout.read())
        closer.cancel()
        qemu_process.wait()
        if got_done and not runner_stopped:
            return False
        if silent:
            why = f"no word from the guest for 240 s; console: {console_path}"
        else:
            why = f"the guest ended before its runner was done; console: {console_path}"
        if run.current is not None:
            run.fail(run.current, why)
        elif not runner_stopped:
            run.fail("guest", why)
        return True
    finally:
        if qemu_process is not None and qemu_process.poll() is None:
            qemu_process.kill()
            qemu_process.wait()
        for simulator in simulators:
            simulator.stop()


if __name__ == "__main__":
    sys.exit(main())
