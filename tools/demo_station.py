#!/usr/bin/env python3
"""A short shift at a simulated station, in this terminal, keys typed by
the script: each tester through boardlog on a shift of simulated boards
(boardsim --boards), one log for the whole shift, then boardreport's
summary of it and its HTML page.

  tools/demo_station.py BIN_DIR [--out DIR] [--quiet]

The operator's part is played as at a station: the script waits for each
prompt on the tester's terminal (a pseudo-terminal of its own) before it
types the key, and lets a loopback board's traffic run a moment before
ending it. The adapter answers the first zero (boardsim --zeros 1), so that
a tiltcheck cycle takes a fraction of a second rather than the 3 s of a
real adapter's wake-up. Exit status 0 when every step went as planned.
"""
import argparse
import os
import pty
import select
import signal
import subprocess
import sys
import time

ESC = b"\x1b"
FIRST_PROMPT = b"any other key to start the self-test"
CONTINUE_PROMPT = b"Press any key to continue..."
NEXT_PROMPT = b"Or hit ESC key to stop and end the test."
SERIAL_PROMPT = b"boardlog: board serial: "
# Generous: a prompt comes within milliseconds on an idle machine.
PROMPT_DEADLINE = 30.0
# How long the operator watches a loopback board's LEDs.
TRAFFIC_SECONDS = 0.3

# One tester's part of the shift: the boards in turn, with what the
# operator would say of each and the serial on its label (scanned at the
# start prompt, boardlog --ask-serial), and the tester's exit status at Esc.
SEGMENTS = [
    {
        "program": "tiltcheck",
        "kind": "adapter",
        "port_option": "-p",
        "simulator": ["--zeros", "1"],
        "exit_status": 0,
        "boards": [
            ("good", "a good board", "TC-1001"),
            ("good", "another good board", "TC-1002"),
            ("no-chip", "a board without its accelerometer: FAIL, 0XFFFFFFFF", "TC-1003"),
            ("good", "the same board, its accelerometer resoldered: a retest, PASS", "TC-1003"),
            ("no-reply", "the adapter stops answering the transfer: a station error", "TC-1004"),
            ("wrong-id", "a chip that answers 0X1C: FAIL", "TC-1005"),
        ],
    },
    {
        "program": "loopcheck-mcp2200",
        "kind": "loopback",
        "port_option": "-d",
        "simulator": [],
        "exit_status": 255,
        "boards": [
            ("good", "a good board", "MC-2001"),
            ("bad-line", "a board whose line turns T into t: FAIL", "MC-2002"),
            ("good", "the same board again, its jumper reseated: a retest, PASS", "MC-2002"),
            ("good", "a good board", "MC-2003"),
        ],
    },
    {
        "program": "loopcheck-ft2232",
        "kind": "loopback",
        "port_option": "-d",
        "simulator": [],
        "exit_status": 255,
        "boards": [
            ("good", "a good board", "FT-3001"),
            ("no-jumper", "a board without its jumper: FAIL", "FT-3002"),
            ("good", "a good board", "FT-3003"),
        ],
    },
]


class DemoError(Exception):
    pass


# Whether the terminal shown last left its line open (a prompt waits at
# the end of its line): the next step begins on a line of its own.
line_open = False


def say(text):
    global line_open
    sys.stdout.write(f"{chr(10) if line_open else ''}demo-station: {text}\n")
    sys.stdout.flush()
    line_open = False


class Terminal:
    """A program on a pseudo-terminal of its own, as on the operator's."""

    def __init__(self, argv, env, show):
        self.show = show
        self.seen = b""
        self.position = 0  # what expect() has already matched
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the program has ended and closed its side
            data = b""
        if not data:
            return None
        self.seen += data
        if self.show:
            global line_open
            sys.stdout.buffer.write(data.replace(b"\r\n", b"\n"))
            sys.stdout.flush()
            line_open = not data.endswith(b"\n")
        return True

    def expect(self, text, what):
        deadline = time.monotonic() + PROMPT_DEADLINE
        while True:
            found = self.seen.find(text, self.position)
            if found >= 0:
                self.position = found + len(text)
                return
            status = self._read(deadline)
            if not status:
                tail = self.seen[-400:].decode("latin-1")
                raise DemoError(f"no {what} ({'the program ended' if status is None else 'time-out'}); "
                                f"the terminal's last lines:\n{tail}")

    def key(self, byte):
        os.write(self.fd, byte)

    def wait(self):
        """Reads what is left; the exit status (a signal as 128 + its number)."""
        deadline = time.monotonic() + PROMPT_DEADLINE
        while self._read(deadline):
            pass
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        if os.WIFSIGNALED(status):
            return 128 + os.WTERMSIG(status)
        return os.WEXITSTATUS(status)


def start_simulator(bin_dir, segment, work):
    names = ",".join(name for name, _, _ in segment["boards"])
    notices = open(os.path.join(work, f"boardsim-{segment['program']}.err"), "wb")
    simulator = subprocess.Popen(
        [os.path.join(bin_dir, "boardsim"), segment["kind"], "--boards", names] + segment["simulator"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=notices)
    notices.close()
    port = simulator.stdout.readline().decode().strip()
    if not port:
        simulator.wait()
        raise DemoError(f"boardsim gave no port (exit status {simulator.returncode})")
    return simulator, port


def play_segment(bin_dir, segment, log, work, show):
    program = segment["program"]
    simulator, port = start_simulator(bin_dir, segment, work)
    try:
        say(f"{program}: {len(segment['boards'])} boards on {port}, through boardlog")
        # boardlog finds the tester on the PATH, as at a station.
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        tester = Terminal([os.path.join(bin_dir, "boardlog"), "-o", log, "-l", "DEMO-1",
                           "-u", "demo", "--ask-serial", program, segment["port_option"], port],
                          env, show)
        tester.expect(FIRST_PROMPT, "first prompt")
        for number, (_, what, serial) in enumerate(segment["boards"], 1):
            tester.expect(SERIAL_PROMPT, f"board {number}'s serial prompt")
            say(f"{program}, board {number}, serial {serial} scanned: {what}")
            # A scanner types the label and Enter; the Enter starts the test.
            tester.key(serial.encode() + b"\r")
            # tiltcheck asks for a key once, after its first cycle; loopcheck
            # after every verdict, while the traffic runs.
            if segment["kind"] == "loopback" or number == 1:
                tester.expect(CONTINUE_PROMPT, f"board {number}'s continue prompt")
                if segment["kind"] == "loopback":
                    time.sleep(TRAFFIC_SECONDS)
                tester.key(b" ")
            tester.expect(NEXT_PROMPT, f"the prompt after board {number}")
        say(f"{program}: Esc, the shift's end at this station")
        tester.key(ESC)
        status = tester.wait()
        if status != segment["exit_status"]:
            raise DemoError(f"boardlog {program} ended with exit status {status}, "
                            f"not {segment['exit_status']}")
    finally:
        simulator.send_signal(signal.SIGTERM)
        simulator.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin_dir", help="the folder of boardsim, boardlog, boardreport and the testers")
    parser.add_argument("--out", default=None,
                        help="the folder for the log and the report (default: BIN_DIR/../demo-station)")
    parser.add_argument("--quiet", action="store_true", help="show the steps, not the terminals")
    options = parser.parse_args()
    bin_dir = os.path.abspath(options.bin_dir)
    for name in ["boardsim", "boardlog", "boardreport"] + [s["program"] for s in SEGMENTS]:
        if not os.access(os.path.join(bin_dir, name), os.X_OK):
            say(f"{bin_dir}/{name} is not built")
            return 2
    out = os.path.abspath(options.out or os.path.join(bin_dir, os.pardir, "demo-station"))
    os.makedirs(out, exist_ok=True)
    log = os.path.join(out, "shift.csv")
    page = os.path.join(out, "shift.html")
    for stale in (log, page):
        if os.path.exists(stale):
            os.remove(stale)

    started = time.monotonic()
    try:
        for segment in SEGMENTS:
            play_segment(bin_dir, segment, log, out, not options.quiet)
        say(f"the shift's log: {log}")
        say("the report of the shift (boardreport):")
        summary = subprocess.run([os.path.join(bin_dir, "boardreport"), log])
        if summary.returncode != 0:
            raise DemoError(f"boardreport ended with exit status {summary.returncode}")
        html = subprocess.run([os.path.join(bin_dir, "boardreport"), "--html", page, log],
                              stdout=subprocess.DEVNULL)
        if html.returncode != 0 or not os.path.exists(page):
            raise DemoError(f"boardreport --html ended with exit status {html.returncode}")
    except DemoError as error:
        say(f"FAILED: {error}")
        return 1
    say(f"the report's page: {page} (open it in a browser)")
    say(f"the shift took {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
