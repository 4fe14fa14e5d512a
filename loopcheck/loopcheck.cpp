// loopcheck: tests USB-to-UART boards whose TX and RX lines the operator has
// joined with a jumper. Sends "T" and passes the board when it comes back,
// then keeps "TEST" flowing so that the activity LEDs stay lit until a key.
#include "../console/console.h"
#include "../link/link.h"
#include "help.h"
#include "variant.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char WEB_ADDRESS[] = "https://boardcheck.example.org";
const char DEFAULT_SPEED[] = "115200";
// '+': stop at the first word that is not an option, as Windows' getopt
// does, so that one command line means the same on every station.
const char OPTION_STRING[] = "+ms:d:";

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

char *copy_text(const char *text) {
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(size));
    if (copy == nullptr) {
        exit(-1);
    }
    memcpy(copy, text, size);
    return copy;
}

void print_banner() {
    console_line(CONSOLE_RULE_LINE);
    console_line("");
    console_line(variant_title_line);
    printf(" %s\n", WEB_ADDRESS);
    console_line("");
    console_line(CONSOLE_RULE_LINE);
}

void parse_command_line(int argc, char **argv) {
    if (argc < 2) {
        loopcheck_usage(argv[0]);
        exit(-1);
    }
    int option;
    while ((option = getopt(argc, argv, OPTION_STRING)) != -1) {
        switch (option) {
        case 'm':
            modem_mode = 1;
            break;
        case 's':
            if (speed_text != nullptr) {
                console_line(" Speed should be set: eg  115200 ");
                exit(-1);
            }
            speed_text = copy_text(optarg);
            break;
        case 'd':
            if (port_name != nullptr) {
                console_line(" Device/PORT error!");
                exit(-1);
            }
            port_name = copy_text(optarg);
            break;
        default:
            printf(" Invalid argument %c", option);
            loopcheck_usage(argv[0]);
            break;
        }
    }
    if (port_name == nullptr) {
        console_line(" No serial port set");
        loopcheck_usage(argv[0]);
        exit(-1);
    }
    if (speed_text == nullptr) {
        speed_text = copy_text(DEFAULT_SPEED);
    }
}

void stop_on_esc(int key) {
    if (key == CONSOLE_KEY_ESC) {
        console_line("\n Esc key hit, stopping...");
        console_line(" (Bye for now!)");
        exit(-1);
    }
}

void first_prompt() {
    printf("\n Parameters used: Device = %s,  Speed = %s\n\n", port_name, speed_text);
    console_line(" Press Esc to exit, any other key to start the self-test \n");
    console_line(variant_connect_instruction);
    stop_on_esc(wait_key());
    console_line("\n Starting test! ");
}

LinkHandle open_port() {
    printf(" Opening %s at %sbps...\n", port_name, speed_text);
    LinkHandle port = link_open(port_name);
    if (port < 0) {
        fputs(" Error opening serial port\n", stderr);
        exit(-1);
    }
    if (link_configure(port, speed_text) != 0) {
        // The cycle goes on regardless; the operator learns why it may fail.
        fprintf(stderr, " Error configuring serial port at %sbps\n", speed_text);
    }
    return port;
}

void echo_test(LinkHandle port) {
    console_line(" Starting self-test...");
    link_write(port, &ECHO_PROBE, 1);
    console_pause_ms(ECHO_WAIT_MS);
    int got = link_read(port, receive, 1);
    if (got >= 1 && receive[0] == ECHO_PROBE) {
        console_line(variant_pass_message);
    } else {
        fprintf(stderr, " Error: bad reply (%x), failed self test\n ",
                static_cast<unsigned>(static_cast<int>(static_cast<signed char>(receive[0]))));
    }
    console_line(" Press any key to continue...");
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
    LinkHandle port = open_port();
    echo_test(port);
    traffic_loop(port);
    link_close(port);
}

void next_board_prompt() {
    console_line("\n Connect another and press any key to start the self-test again ");
    console_line(" Or hit ESC key to stop and end the test.");
    stop_on_esc(wait_key());
    console_line("\n--------------------- Starting a new Self Test-------------------------");
    console_line(variant_connect_instruction);
    console_pause_ms(PAUSE_MS);
}

} // namespace

int main(int argc, char **argv) {
    console_start();
    print_banner();
    parse_command_line(argc, argv);
    first_prompt();
    for (;;) {
        test_cycle();
        next_board_prompt();
    }
}
