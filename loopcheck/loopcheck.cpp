// loopcheck: tests USB-to-UART boards whose TX and RX lines the operator has
// joined with a jumper. Sends "T" and passes the board when it comes back,
// then keeps "TEST" flowing so that the activity LEDs stay lit until a key.
#include "../console/console.h"
#include "../link/link.h"
#include "../station/station.h"
#include "../station/tester_texts.h"
#include "help.h"
#include "variant.h"

#include <cstdio>

namespace {

const char WEB_ADDRESS[] = "https://boardcheck.example.org";
const char OPTION_STRING[] = LOOPCHECK_OPTION_STRING;

const unsigned char ECHO_PROBE = 'T';
const unsigned char TRAFFIC_PATTERN[] = {'T', 'E', 'S', 'T'};
const int TRAFFIC_LENGTH = 4;
// Long enough for the probe to go out and come back through the jumper.
const int ECHO_WAIT_MS = 100;
const int PAUSE_MS = 1;

// Lives for the whole run and is never cleared: a cycle without an echo
// shows what the latest read that got data left in it.
unsigned char receive[TRAFFIC_LENGTH];
char *port_name = nullptr;
char *speed_text = nullptr;

void print_banner() {
    console_line(CONSOLE_RULE_LINE);
    console_line("");
    console_line(variant_title_line);
    printf(" %s\n", WEB_ADDRESS);
    console_line("");
    console_line(CONSOLE_RULE_LINE);
}

void show_help(const char *program_name) {
    loopcheck_usage(program_name);
}

void first_prompt() {
    printf(TESTER_PARAMETERS_START "%s" TESTER_PARAMETERS_MIDDLE "%s" TESTER_PARAMETERS_END,
           port_name, speed_text);
    console_line(TESTER_FIRST_PROMPT "\n");
    console_line(variant_connect_instruction);
    station_stop_on_esc(wait_key(), -1);
    console_line("\n Starting test! ");
}

void echo_test(LinkHandle port) {
    console_line(" Starting self-test...");
    link_write(port, &ECHO_PROBE, 1);
    console_pause_ms(ECHO_WAIT_MS);
    int got = link_read(port, receive, 1);
    if (got >= 1 && receive[0] == ECHO_PROBE) {
        console_line(variant_pass_message);
    } else {
        fprintf(stderr, LOOPCHECK_BAD_REPLY_START "%x" LOOPCHECK_BAD_REPLY_END,
                static_cast<unsigned>(static_cast<int>(static_cast<signed char>(receive[0]))));
    }
    console_line(TESTER_PAUSE_PROMPT);
}

// Keeps the LEDs busy until the operator has seen them; the key that ends
// the traffic only ends the traffic, Esc included.
void traffic_loop(LinkHandle port) {
    do {
        link_write(port, TRAFFIC_PATTERN, TRAFFIC_LENGTH);
        link_read(port, receive, TRAFFIC_LENGTH);
        console_pause_ms(PAUSE_MS);
    } while (!console_key_waiting());
    console_read_key();
}

void test_cycle() {
    LinkHandle port = station_open_port(LOOPCHECK_OPENING, port_name, speed_text);
    echo_test(port);
    traffic_loop(port);
    link_close(port);
}

void next_board_prompt() {
    console_line("\n Connect another and press any key to start the self-test again ");
    console_line(TESTER_NEXT_BOARD_PROMPT);
    station_stop_on_esc(wait_key(), -1);
    console_line("\n--------------------- Starting a new Self Test-------------------------");
    console_line(variant_connect_instruction);
    console_pause_ms(PAUSE_MS);
}

} // namespace

int main(int argc, char **argv) {
    console_start();
    print_banner();
    const StationOptions options = {OPTION_STRING, LOOPCHECK_PORT_OPTION, show_help};
    station_parse_command_line(argc, argv, &options, &port_name, &speed_text);
    first_prompt();
    for (;;) {
        test_cycle();
        next_board_prompt();
    }
}
