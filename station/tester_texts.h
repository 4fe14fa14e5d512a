// What the testers take and say that another program reads back: their
// option letters, the texts that frame a test cycle and give its verdict,
// and the prompts. The testers print these and boardlog parses its records from
// them, so a text or an option changed here changes both.
//
// The texts are string literals so that they join into the testers' printf
// formats unchanged; where a text wraps operator-supplied words (the port
// name, the speed text) it is split at them, so that a reader knows where
// the tester's own words stop and the echoed ones begin.
#ifndef STATION_TESTER_TEXTS_H
#define STATION_TESTER_TEXTS_H

// ---- Command line ----------------------------------------------------------

// getopt option strings. '+': stop at the first word that is not an option,
// as Windows' getopt does, so that one command line means the same on
// every station. A letter followed by ':' takes an argument.
#define TILTCHECK_OPTION_STRING "+ms:p:"
#define LOOPCHECK_OPTION_STRING "+ms:d:"
#define TILTCHECK_PORT_OPTION 'p'
#define LOOPCHECK_PORT_OPTION 'd'
#define TESTER_SPEED_OPTION 's'
#define TESTER_MODEM_OPTION 'm'
// The speed text when -s is not given.
#define TESTER_DEFAULT_SPEED "115200"

// ---- Texts that echo the operator's words ----------------------------------

// Before the first prompt: START, the port name, MIDDLE, the speed text, END.
#define TESTER_PARAMETERS_START "\n Parameters used: Device = "
#define TESTER_PARAMETERS_MIDDLE ",  Speed = "
#define TESTER_PARAMETERS_END "\n\n"

// A cycle's opening line: the opening, the port name, AT, the speed text, END.
#define TILTCHECK_OPENING " Opening Quarlin on "
#define LOOPCHECK_OPENING " Opening "
#define TESTER_OPENING_AT " at "
#define TESTER_OPENING_END "bps...\n"

// Standard error, when the speed is refused: START, the speed text, END.
#define TESTER_CONFIGURE_ERROR_START " Error configuring serial port at "
#define TESTER_CONFIGURE_ERROR_END "bps\n"

// ---- Prompts ---------------------------------------------------------------

// Each a line of its own, printed just before the tester waits for a key:
// before the first board, after a verdict (loopcheck's traffic runs until
// the key), and before each next board.
#define TESTER_FIRST_PROMPT " Press Esc to exit, any other key to start the self-test "
#define TESTER_PAUSE_PROMPT " Press any key to continue..."
#define TESTER_NEXT_BOARD_PROMPT " Or hit ESC key to stop and end the test."

// ---- Ends of a cycle -------------------------------------------------------

// Standard error: the port did not open; the program ends.
#define TESTER_OPEN_ERROR " Error opening serial port\n"

// tiltcheck: the adapter refused a mode; the program ends.
#define TILTCHECK_NO_BITBANG " \nQuarlin cannot switch to binary bitbang mode :( "
#define TILTCHECK_NO_SPI " Quarlin cannot switch to SPI mode :( "

// tiltcheck's reply to the register read: NO_REPLY as a line, or REPLY
// followed by the byte ("0X1D ") and " \n"; then the verdict line.
#define TILTCHECK_NO_REPLY " FAIL! Got No Reply"
#define TILTCHECK_REPLY " Got reply:  "
#define TILTCHECK_PASS_VERDICT " Self test status with MMA7455L breakout board: **** PASS! *****\n"
#define TILTCHECK_FAIL_VERDICT                                                                     \
    " Self test status with MMA7455L breakout board: !!!! FAILED! !!!! \n"

// loopcheck's verdict: its variant's pass line, or on standard error
// BAD_REPLY_START, the byte in lower-case hex, BAD_REPLY_END.
#define LOOPCHECK_MCP2200_PASS " Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON"
#define LOOPCHECK_FT2232_PASS " Self test PASSED!!! RX, TX and POWER LEDs should be ON"
#define LOOPCHECK_BAD_REPLY_START " Error: bad reply ("
#define LOOPCHECK_BAD_REPLY_END "), failed self test\n "

#endif
