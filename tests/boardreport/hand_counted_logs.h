// Two small logs whose figures are counted by hand below; the summary test
// and the program's test both use them.
#ifndef TESTS_BOARDREPORT_HAND_COUNTED_LOGS_H
#define TESTS_BOARDREPORT_HAND_COUNTED_LOGS_H

#include <string>

namespace handcounted {

const char NEW_HEADER[] =
    "time,host,program,port,board,result,detail,duration_ms,usb_id,usb_serial,"
    "usb_manufacturer,usb_product,usb_path,lot,operator\r\n";

// Station st1, FT2232 boards, lot L1, local time +01:00 (07:00Z is 08:00).
//
//   #  time      result  detail      ms    serial
//   1  08:00:10  PASS    echo        2000  S1   first test: pass
//   2  08:00:20  FAIL    74          2100  S2   first test: fail
//   3  08:00:30  PASS    echo        2200  S3   first test: pass
//   4  08:00:40  FAIL    0           2300  S4   first test: fail
//   5  08:00:50  ERROR   port lost    100  S5   a station error judges nothing
//   6  08:01:00  PASS    echo        2000  S2   retest
//   7  08:01:10  FAIL    74          2500  S6   first test: fail
//   8  08:01:20  PASS    echo        2400  S5   S5's first judged test: pass
//   9  08:01:30  FAIL    74          2600  S4   retest
//  10  08:01:40  PASS    echo        2100  -    no serial: in yield, not first pass
//      (58 min without a board: the gap of 10 min cuts it out)
//  11  09:00:02  PASS    echo        2000  S7   first test: pass
//  12  09:00:05  ERROR   no verdict  3000  S8   never judged: not a board
//
// tested 12; PASS 6 (1 3 6 8 10 11), FAIL 4 (2 4 7 9), ERROR 2 (5 12)
// yield 6 / (6 + 4) = 60.0%
// boards 7 (S1-S7); first pass S1 S3 S5 S7, first fail S2 S4 S6: 4 / 7 = 57.1%
// retests 2 (6 and 9)
// cycle times of PASS and FAIL, sorted: 2000 2000 2000 2100 2100 2200 2300
//   2400 2500 2600; median: rank ceil(0.5 * 10) = 5 -> 2100 ms; 95%: rank
//   ceil(0.95 * 10) = 10 -> 2600 ms
// in use: 08:00:08 (1's start, 2 s before its end) to 08:01:40 = 92 s, and
//   09:00:00 to 09:00:05 = 5 s: 97 s; 10 judged boards / 97 s = 371.1 per hour
//   (with a gap of 60 min one session, 08:00:08 to 09:00:05 = 3597 s: 10.0)
const char STATION_1[] =
    "2026-12-21T08:00:10+01:00,st1,loopcheck-ft2232,P,1,PASS,echo,2000,0403:6010,S1,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:00:20+01:00,st1,loopcheck-ft2232,P,2,FAIL,74,2100,0403:6010,S2,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:00:30+01:00,st1,loopcheck-ft2232,P,3,PASS,echo,2200,0403:6010,S3,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:00:40+01:00,st1,loopcheck-ft2232,P,4,FAIL,0,2300,0403:6010,S4,F,B,1-1,L1,ann\r\n"
    "2026-12-21T08:00:50+01:00,st1,loopcheck-ft2232,P,5,ERROR,port "
    "lost,100,0403:6010,S5,F,B,1-1,L1,ann\r\n"
    "2026-12-21T08:01:00+01:00,st1,loopcheck-ft2232,P,6,PASS,echo,2000,0403:6010,S2,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:01:10+01:00,st1,loopcheck-ft2232,P,7,FAIL,74,2500,0403:6010,S6,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:01:20+01:00,st1,loopcheck-ft2232,P,8,PASS,echo,2400,0403:6010,S5,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:01:30+01:00,st1,loopcheck-ft2232,P,9,FAIL,74,2600,0403:6010,S4,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T08:01:40+01:00,st1,loopcheck-ft2232,P,10,PASS,echo,2100,,,,,,L1,ann\r\n"
    "2026-12-21T09:00:02+01:00,st1,loopcheck-ft2232,P,1,PASS,echo,2000,0403:6010,S7,F,B,1-1,L1,"
    "ann\r\n"
    "2026-12-21T09:00:05+01:00,st1,loopcheck-ft2232,P,2,ERROR,no "
    "verdict,3000,0403:6010,S8,F,B,1-1,L1,ann\r\n";

// Station st2, accelerometer boards behind adapter Q1, lot L2, UTC. The
// adapter's serial number names no board: no first pass, no retests.
//
//   1  07:30:00Z  PASS   0X1D            1300
//   2  07:30:05Z  FAIL   0XFFFFFFFF      1400
//   3  07:30:10Z  ERROR  no binary mode    50
//   4  07:30:15Z  FAIL   0XFFFFFFFF      1500
//
// tested 4, PASS 1, FAIL 2, ERROR 1, yield 1 / 3 = 33.3%; median rank
// ceil(1.5) = 2 -> 1400 ms, 95% rank ceil(2.85) = 3 -> 1500 ms; in use
// 07:29:58.7 to 07:30:15 = 16.3 s: 3 / 16.3 s = 662.6 per hour.
//
// Both logs together, failures: loopcheck-ft2232 74: 3 of 6 = 50.0%
// (cumulative 50.0%), tiltcheck 0XFFFFFFFF: 2 = 33.3% (83.3%),
// loopcheck-ft2232 0: 1 = 16.7% (100.0%). Station errors: 3, one of each
// kind (33.3%), in the order of their words. All: PASS 7, FAIL 6, yield
// 7 / 13 = 53.8%; 13 cycle times, median rank 7 -> 2100 ms, 95% rank
// ceil(12.35) = 13 -> 2600 ms; 13 / (97 s + 16.3 s) = 413.1 per hour.
const char STATION_2[] =
    "2026-12-21T07:30:00Z,st2,tiltcheck,COM3,1,PASS,0X1D,1300,0403:6014,Q1,Q,A,2-1,L2,bob\r\n"
    "2026-12-21T07:30:05Z,st2,tiltcheck,COM3,2,FAIL,0XFFFFFFFF,1400,0403:6014,Q1,Q,A,2-1,L2,bob\r\n"
    "2026-12-21T07:30:10Z,st2,tiltcheck,COM3,3,ERROR,no binary "
    "mode,50,0403:6014,Q1,Q,A,2-1,L2,bob\r\n"
    "2026-12-21T07:30:15Z,st2,tiltcheck,COM3,4,FAIL,0XFFFFFFFF,1500,0403:6014,Q1,Q,A,2-1,L2,"
    "bob\r\n";

} // namespace handcounted

#endif
