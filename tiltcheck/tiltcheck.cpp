// tiltcheck: tests accelerometer breakout boards, one after another, through
// the serial bus adapter's SPI mode. For each board: bitbang mode, SPI mode,
// power on, read register 0x0D (the chip's I2C address, 0x1D on a working
// chip), verdict, leave SPI mode, reset the adapter, next board.
#include "../adapter/adapter.h"
#include "../console/console.h"
#include "../link/link.h"
#include "../station/station.h"
#include "../station/tester_texts.h"
#include "help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char WEB_ADDRESS[] = "https://boardcheck.example.org";
const char OPTION_STRING[] = TILTCHECK_OPTION_STRING;

const int TRANSFER_BUFFER_SIZE = 256;
const int PAUSE_MS = 1;

// 0x11 announces two bytes to clock out over SPI: the read of register
// 0x0D (address in bits 6..1, bit 7 clear), then a dummy byte during which
// the accelerometer shifts the register's content back.
const unsigned char SPI_READ_WHO_AM_I[] = {0x11, 0x1A, 0xFF};
const int SPI_REQUEST_LENGTH = 3;
const int SPI_REPLY_BYTE = 2;
const unsigned char EXPECTED_DEVICE_ADDRESS = 0x1D;

const unsigned char CHIP_SELECT_HIGH = 0x03;
const unsigned char LEAVE_SPI_MODE = 0x00;
const unsigned char RESET_ADAPTER = 0x0F;

struct CommandStep {
    const char *line;
    unsigned char command;
};

// Power the board and select the chip. An unacknowledged
// command is reported by the adapter protocol and the cycle goes on.
const CommandStep POWER_UP_STEPS[] = {
    {" ..ok\n Power on...", 0x49},
    {" Enabling  power, normal pin outputs..", 0x8A},
    {" CS High : 0x03....", CHIP_SELECT_HIGH},
    {" CS Low : 0x02....", 0x02},
};

unsigned char transfer[TRANSFER_BUFFER_SIZE];
char *port_name = nullptr;
char *speed_text = nullptr;
int first_cycle_done = 0;

void print_banner() {
    console_line(CONSOLE_RULE_LINE);
    console_line("");
    console_line("  Quarlin-MMA7455L breakout board");
    printf("  %s\n", WEB_ADDRESS);
    console_line("");
    console_line(CONSOLE_RULE_LINE);
}

// The help text always names the program tiltcheck.exe.
void show_help(const char *) {
    print_help();
}

void first_prompt() {
    printf(TESTER_PARAMETERS_START "%s" TESTER_PARAMETERS_MIDDLE "%s" TESTER_PARAMETERS_END,
           port_name, speed_text);
    console_line(TESTER_FIRST_PROMPT "\n");
    first_cycle_done = 0;
    station_stop_on_esc(wait_key(), -1);
    console_line(" Starting test! ");
}

// On failure the port stays open and the adapter in whatever mode it
// reached when the program ends here; the end of the process releases both.
void enter_spi_mode(LinkHandle port) {
    console_line(" Configuring Quarlin ....");
    printf(" Going into Binary Bitbang mode..");
    if (adapter_enter_bitbang(port) != 0) {
        console_line(TILTCHECK_NO_BITBANG);
        exit(-1);
    }
    console_line(" ..ok");
    printf(" Going into SPI mode..");
    if (adapter_enter_mode(port, ADAPTER_MODE_SPI) != ADAPTER_MODE_SPI) {
        console_line(TILTCHECK_NO_SPI);
        exit(-1);
    }
}

void send_command(LinkHandle port, const char *text, unsigned char command) {
    console_line(text);
    adapter_command(port, &command);
}

// The read and the verdict. The reply lands on the request: after a short reply the
// last byte still holds the 0xFF that was sent, and the board fails.
void read_device_address(LinkHandle port) {
    console_line(" Sending  0x1A....");
    memcpy(transfer, SPI_READ_WHO_AM_I, SPI_REQUEST_LENGTH);
    link_write(port, transfer, SPI_REQUEST_LENGTH);
    console_pause_ms(PAUSE_MS);
    int got = link_read(port, transfer, SPI_REQUEST_LENGTH);

    unsigned char address = transfer[SPI_REPLY_BYTE];
    if (got < 1) {
        console_line(TILTCHECK_NO_REPLY);
    } else {
        printf(TILTCHECK_REPLY);
        printf("0X%02X ",
               static_cast<unsigned>(static_cast<int>(static_cast<signed char>(address))));
        console_line(" \n");
    }
    if (address == EXPECTED_DEVICE_ADDRESS) {
        console_line(TILTCHECK_PASS_VERDICT);
    } else {
        console_line(TILTCHECK_FAIL_VERDICT);
    }
}

// The adapter answers 0x00 with its bitbang reply; drain whatever
// it sends so that nothing is left on the line for the next board.
void leave_spi_mode(LinkHandle port) {
    console_line(" Exiting SPI mode/reseting Quarlin..");
    unsigned char command = LEAVE_SPI_MODE;
    link_write(port, &command, 1);
    console_pause_ms(PAUSE_MS);
    link_read(port, transfer, TRANSFER_BUFFER_SIZE);
}

void test_cycle() {
    LinkHandle port = station_open_port(TILTCHECK_OPENING, port_name, speed_text);
    enter_spi_mode(port);
    for (const CommandStep &step : POWER_UP_STEPS) {
        send_command(port, step.line, step.command);
    }
    read_device_address(port);
    send_command(port, " CS High : 0x03....", CHIP_SELECT_HIGH);
    leave_spi_mode(port);
    if (!first_cycle_done) {
        console_line(TESTER_PAUSE_PROMPT);
        wait_key();
    }
    link_write(port, &RESET_ADAPTER, 1);
    link_close(port);
}

void next_board_prompt() {
    console_line("\n Connect another MMA7455L breakout board to the quarlin \n"
                 "  and press any key to start the self-test again ");
    console_line(TESTER_NEXT_BOARD_PROMPT);
    int key = wait_key();
    first_cycle_done = 1;
    station_stop_on_esc(key, 0);
    console_line("\n--------------------- Starting a new Test-------------------------");
    console_pause_ms(PAUSE_MS);
}

} // namespace

int main(int argc, char **argv) {
    console_start();
    memset(transfer, 0, sizeof transfer);
    print_banner();
    const StationOptions options = {OPTION_STRING, TILTCHECK_PORT_OPTION, show_help};
    station_parse_command_line(argc, argv, &options, &port_name, &speed_text);
    first_prompt();
    for (;;) {
        test_cycle();
        next_board_prompt();
    }
}
