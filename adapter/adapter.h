// Adapter protocol: the client side of the serial bus adapter's binary
// bitbang protocol, spoken on a port that the serial link has opened and
// configured. Each operation is one request and its reply; it prints its own
// progress and failure texts and returns a status. It keeps nothing between
// calls, never retries beyond the bitbang attempts, never closes the port and
// never resets the adapter. With modem_mode set to 1 the operations print
// what came back instead of judging it.
//
//   adapter_enter_bitbang(port)   -> 0 once "BBIO1" came back; -1 for a port
//                                    of -1 or a short last reply; 5 after 26
//                                    five-byte wrong replies; in modem mode
//                                    the first read's count
//   adapter_enter_mode(port, m)   -> m (1..5) when the mode's reply came
//                                    back, else -1
//   adapter_command(port, &byte)  -> 0 when the adapter acknowledged with
//                                    0x01 (in modem mode whatever came), -1
//
// Calling order on one open port: bitbang, mode, then commands.
#ifndef ADAPTER_H
#define ADAPTER_H

#include "../link/link.h"

// The adapter's mode code, sent as one byte.
typedef int AdapterMode;

enum {
    ADAPTER_MODE_BBIO = 0,
    ADAPTER_MODE_SPI = 1,
    ADAPTER_MODE_I2C = 2,
    ADAPTER_MODE_ART = 3,
    ADAPTER_MODE_1W0 = 4,
    ADAPTER_MODE_RAW = 5,
    ADAPTER_MODE_COUNT = 6
};

int adapter_enter_bitbang(LinkHandle port);
int adapter_enter_mode(LinkHandle port, AdapterMode mode);
int adapter_command(LinkHandle port, const unsigned char *command);

#endif
