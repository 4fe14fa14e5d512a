#!/usr/bin/python3
"""The two testers' serial work as a station engineer would script it with
pyserial, for the bench to time against the programs on the same simulated
boards: the same bytes, the same 1 ms pauses, and every read bounded as the
testers bound theirs (10 ms per byte asked plus 100 ms in all, 100 ms
between bytes). Keys come on standard input, one byte a key, Esc (or the end
of input) to stop; the prompts are the testers' own lines.

    station_script.py tilt PORT [SPEED]   accelerometer cycle via the adapter
    station_script.py loop PORT [SPEED]   echo test and "TEST" traffic
"""

import os
import select
import sys
import time

import serial

ESC = 0x1B
PAUSE_S = 0.001
INTER_BYTE_S = 0.100
ECHO_WAIT_S = 0.100
BITBANG_ATTEMPTS = 26
DRAIN_LENGTH = 256

FIRST_PROMPT = " Press Esc to exit, any other key to start the self-test \n"
CONTINUE_PROMPT = " Press any key to continue..."
NEXT_BOARD_PROMPT = " Or hit ESC key to stop and end the test."
BYE = "\n Esc key hit, stopping...\n (Bye for now!)"


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def key_waiting():
    ready, _, _ = select.select([sys.stdin.fileno()], [], [], 0)
    return bool(ready)


def read_key():
    key = os.read(sys.stdin.fileno(), 1)
    return key[0] if key else ESC


def wait_key():
    while True:
        time.sleep(PAUSE_S)
        if key_waiting():
            return read_key()


def stop_on_esc(key, status):
    if key == ESC:
        say(BYE)
        sys.exit(status)


def open_port(port, speed):
    return serial.Serial(port, int(speed), bytesize=serial.EIGHTBITS,
                         parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                         timeout=total_timeout(1), write_timeout=total_timeout(3),
                         inter_byte_timeout=INTER_BYTE_S, exclusive=True)


def total_timeout(count):
    return (10 * count + 100) / 1000.0


def read(line, count):
    """Up to count bytes, within the read's total time-out."""
    wanted = total_timeout(count)
    if line.timeout != wanted:
        line.timeout = wanted
    return line.read(count)


def exchange(line, request, reply_length):
    line.write(request)
    time.sleep(PAUSE_S)
    return read(line, reply_length)


def tilt_cycle(port, speed, first_cycle):
    print(" Opening Quarlin on %s at %sbps..." % (port, speed), flush=True)
    line = open_port(port, speed)
    for _ in range(BITBANG_ATTEMPTS):
        if exchange(line, b"\x00", 5) == b"BBIO1":
            break
    else:
        say(" Quarlin cannot switch to binary bitbang mode :( ")
        sys.exit(255)
    if exchange(line, b"\x01", 4) != b"SPI1":
        say(" Quarlin cannot switch to SPI mode :( ")
        sys.exit(255)
    for command in (0x49, 0x8A, 0x03, 0x02):
        if exchange(line, bytes([command]), 1) != b"\x01":
            say(" ERROR: Quarlin did not acknowledge 0x%x" % command)
    reply = exchange(line, b"\x11\x1A\xFF", 3)
    if len(reply) == 3 and reply[2] == 0x1D:
        say(" Self test status with MMA7455L breakout board: **** PASS! *****\n")
    else:
        say(" Self test status with MMA7455L breakout board: !!!! FAILED! !!!! \n")
    exchange(line, b"\x03", 1)
    exchange(line, b"\x00", DRAIN_LENGTH)  # leave SPI mode; drain the answer
    if first_cycle:
        say(CONTINUE_PROMPT)
        wait_key()
    line.write(b"\x0F")  # reset the adapter
    line.close()


def loop_cycle(port, speed):
    print(" Opening %s at %sbps..." % (port, speed), flush=True)
    line = open_port(port, speed)
    line.write(b"T")
    time.sleep(ECHO_WAIT_S)
    if read(line, 1) == b"T":
        say(" Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON")
    else:
        sys.stderr.write(" Error: bad reply, failed self test\n")
    say(CONTINUE_PROMPT)
    while True:
        line.write(b"TEST")
        read(line, 4)
        time.sleep(PAUSE_S)
        if key_waiting():
            break
    read_key()
    line.close()


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("tilt", "loop"):
        sys.stderr.write(__doc__)
        return 2
    kind, port = sys.argv[1], sys.argv[2]
    speed = sys.argv[3] if len(sys.argv) == 4 else "115200"
    say("\n Parameters used: Device = %s,  Speed = %s\n" % (port, speed))
    say(FIRST_PROMPT)
    stop_on_esc(wait_key(), 255)
    first_cycle = True
    while True:
        if kind == "tilt":
            tilt_cycle(port, speed, first_cycle)
        else:
            loop_cycle(port, speed)
        first_cycle = False
        say("\n Connect another board and press any key to start the self-test again ")
        say(NEXT_BOARD_PROMPT)
        stop_on_esc(wait_key(), 0 if kind == "tilt" else 255)
        say("\n--------------------- Starting a new Test-------------------------")
        time.sleep(PAUSE_S)


if __name__ == "__main__":
    sys.exit(main())
