#include "adapter.h"

#include "../console/console.h"

#include <cstdio>
#include <cstring>

namespace {

const int REPLY_BUFFER_SIZE = 100;
const int BITBANG_ATTEMPTS = 26;
// A real adapter needs up to 20 zeros before it answers at all, so short
// replies are only worth reporting once those are behind us.
const int SILENT_ATTEMPTS = 20;
const unsigned char BITBANG_REQUEST = 0x00;
const char BITBANG_REPLY[] = "BBIO1";
const int BITBANG_REPLY_LENGTH = 5;
const int MODE_REPLY_LENGTH = 4;
const unsigned char ACKNOWLEDGEMENT = 0x01;
// Between a request and its reply the adapter needs a moment to turn round.
const int TURNAROUND_MS = 1;

struct ModeEntry {
    const char *name;
    const char *accepted_reply; // the name and the digit 1; none for code 0
};

const ModeEntry MODE_TABLE[ADAPTER_MODE_COUNT] = {
    {"BBIO", nullptr}, {"SPI", "SPI1"}, {"I2C", "I2C1"},
    {"ART", "ART1"},   {"1W0", "1W01"}, {"RAW", "RAW1"},
};

const char NOT_RESPONDING_TEXT[] = " Quarlin did not respond correctly :( %i \n";

bool mode_in_table(AdapterMode mode) {
    return mode >= 0 && mode < ADAPTER_MODE_COUNT;
}

// Bytes in messages print as the adapter's char would: signed, widened.
unsigned widened(unsigned char byte) {
    return static_cast<unsigned>(static_cast<int>(static_cast<signed char>(byte)));
}

} // namespace

int adapter_enter_bitbang(LinkHandle port) {
    unsigned char reply[REPLY_BUFFER_SIZE];
    memset(reply, 0, sizeof reply);
    printf("\n Entering binary mode...");
    if (port == -1) {
        printf("\n Port does not exist!");
        return -1;
    }
    int attempt = 0;
    for (;;) {
        // The buffer is kept between attempts: a reply that arrives split
        // over two reads still spells BBIO1 across them.
        reply[0] = BITBANG_REQUEST;
        link_write(port, reply, 1);
        attempt++;
        console_pause_ms(TURNAROUND_MS);
        int got = link_read(port, reply, BITBANG_REPLY_LENGTH);
        if (modem_mode == 1) {
            printf("\n Modem Responded = %i\n", got);
            return got;
        }
        int result;
        if (got != BITBANG_REPLY_LENGTH && attempt > SILENT_ATTEMPTS) {
            fprintf(stderr, NOT_RESPONDING_TEXT, got);
            result = -1;
        } else if (memcmp(reply, BITBANG_REPLY, BITBANG_REPLY_LENGTH) == 0) {
            return 0;
        } else {
            result = got;
        }
        if (attempt == BITBANG_ATTEMPTS) {
            printf(" Quarlin:Too many tries in serial read! -exiting \n"
                   " - chip not detected, or not readable/writable\n");
            return result;
        }
    }
}

int adapter_enter_mode(LinkHandle port, AdapterMode mode) {
    unsigned char reply[REPLY_BUFFER_SIZE];
    memset(reply, 0, sizeof reply);
    if (!mode_in_table(mode)) {
        // No name to show and no reply to accept: send nothing rather than
        // put the adapter into a mode nobody asked for.
        printf("\n Switching to %s mode..", "unknown");
        fprintf(stderr, NOT_RESPONDING_TEXT, -1);
        return -1;
    }
    const ModeEntry &entry = MODE_TABLE[mode];
    printf("\n Switching to %s mode..", entry.name);
    reply[0] = static_cast<unsigned char>(mode);
    link_write(port, reply, 1);
    console_pause_ms(TURNAROUND_MS);
    int got = link_read(port, reply, MODE_REPLY_LENGTH);
    if (modem_mode == 1) {
        printf(" Modem Responded = %i with value of ", got);
        if (got > 0) {
            for (int i = 0; i < got; i++) {
                printf("%02X ", reply[i]);
            }
            printf("\n");
        }
        if (entry.accepted_reply != nullptr) {
            memcpy(reply, entry.accepted_reply, MODE_REPLY_LENGTH);
        }
        got = MODE_REPLY_LENGTH;
    }
    if (entry.accepted_reply == nullptr) {
        fprintf(stderr, NOT_RESPONDING_TEXT, got);
        return -1;
    }
    if (got == MODE_REPLY_LENGTH && memcmp(reply, entry.accepted_reply, MODE_REPLY_LENGTH) == 0) {
        return mode;
    }
    return -1;
}

int adapter_command(LinkHandle port, const unsigned char *command) {
    unsigned char reply = 0;
    link_write(port, command, 1);
    console_pause_ms(TURNAROUND_MS);
    int got = link_read(port, &reply, 1);
    if (reply == ACKNOWLEDGEMENT) {
        return 0;
    }
    if (modem_mode == 1) {
        printf(" Modem responded with %i byte and with a value of 0X%X\n", got, widened(reply));
        return 0;
    }
    printf(" ERROR: Quarlin replied with 0x%x instead of 0x01 \n", widened(reply));
    return -1;
}
