#!/usr/bin/env python3
"""Writes a generated day of a small line, a log per station, as boardlog writes them.

    sample_day.py FOLDER

Five stations on 2026-12-21, two shifts from 06:00 to 22:00 with a break
in each: three test FT2232 loopback boards, one MCP2200 boards and one
accelerometer boards behind its one adapter. A loopback cycle takes about
100 ms and the operator about 20 s to change the board; a tiltcheck cycle
about 2.9 s. A failed loopback board is tested again some minutes later.
From 14:00 to 15:00 station st2's fixture is worn and a quarter of its
boards fail, which its p-chart shows below the lower limit. A fixed seed:
the same day every time (the README's sample report is made from it)."""
import os
import random
import sys

HEADER = ("time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
          "usb_manufacturer,usb_product,usb_path,lot,operator\r\n")
DAY = "2026-12-21"

STATIONS = [
    # host, program, port, usb_id, maker, product, seconds between cycles
    ("st1", "loopcheck-ft2232", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0",
     "0403:6010", "FTDI", "Dual RS232-HS", 21),
    ("st2", "loopcheck-ft2232", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:4:1.0-port0",
     "0403:6010", "FTDI", "Dual RS232-HS", 19),
    ("st3", "loopcheck-ft2232", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
     "0403:6010", "FTDI", "Dual RS232-HS", 23),
    ("st4", "loopcheck-mcp2200", "/dev/ttyACM0", "04d8:00df", "Microchip Technology Inc.",
     "MCP2200 USB Serial", 24),
    ("st5", "tiltcheck", "/dev/ttyUSB0", "0403:6001", "Quarlin", "Bus Adapter", 38),
]


def station_log(random_, host, program, port, usb_id, maker, product, pause):
    tilt = program == "tiltcheck"
    lines = [HEADER]
    second = 6 * 3600 + random_.uniform(0, 120)
    retests = []  # (due second, serial)
    board = 0
    serials = 0
    while second < 22 * 3600:
        if 10 * 3600 <= second < 10.25 * 3600 or 18 * 3600 <= second < 18.25 * 3600:
            second += 15 * 60
            board = 0
            continue
        hour = int(second // 3600)
        worn = host == "st2" and hour == 14
        if tilt:
            serial, retest = "QA7X31K", False
        elif retests and retests[0][0] <= second:
            serial, retest = retests.pop(0)[1], True
        else:
            serials += 1
            serial, retest = "%s%s%05d" % ("FT" if "ft2232" in program else "MC",
                                          host.upper(), serials), False
        fail_share = 0.25 if worn else 0.2 if retest else 0.05 if tilt else 0.03
        roll = random_.random()
        if roll < 0.004:
            result = "ERROR"
            detail = random_.choice(["no reply", "no binary mode"] if tilt else
                                    ["port lost", "no verdict"])
            duration = random_.uniform(40, 400)
        elif roll < 0.004 + fail_share:
            result = "FAIL"
            if tilt:
                detail = random_.choices(["0XFFFFFFFF", "0X00", "0X1C"], [6, 2.5, 1.5])[0]
            else:
                detail = random_.choices(["74", "0", "ffffffd4", "54"], [5, 2.5, 1.5, 1])[0]
            duration = random_.gauss(2950, 120) if tilt else random_.gauss(104, 7)
            if not tilt and not retest:
                retests.append((second + random_.uniform(120, 900), serial))
        else:
            result = "PASS"
            detail = "0X1D" if tilt else "echo"
            duration = random_.gauss(2900, 90) if tilt else random_.gauss(97, 5)
        duration = max(1, int(duration))
        second += duration / 1000 + pause * random_.uniform(0.7, 1.5)
        board += 1
        whole = int(second)
        lines.append("%sT%02d:%02d:%02d+01:00,%s,%s,%s,%d,%s,%s,%d,%s,%s,%s,%s,1-3:1.0,%s,%s\r\n" % (
            DAY, whole // 3600, whole // 60 % 60, whole % 60, host, program, port, board, result,
            detail, duration, usb_id, serial, maker, product,
            "WO-1001" if whole < 14 * 3600 else "WO-1002", "ann" if whole < 14 * 3600 else "bob"))
    return "".join(lines)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: sample_day.py FOLDER\n")
        return 2
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    random_ = random.Random(20261221)
    for station in STATIONS:
        with open(os.path.join(folder, station[0] + ".csv"), "w", newline="") as log:
            log.write(station_log(random_, *station))
    return 0


if __name__ == "__main__":
    sys.exit(main())
