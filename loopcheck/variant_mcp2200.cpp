#include "variant.h"

const char variant_title_line[] = "  MCP2200 USB-to-UART breakout board";
const char variant_connect_instruction[] = "\n Connect TXD and RXD for the self-test ";
const char variant_pass_message[] = " Self test PASSED!!! RX (D1) and TX (D2) LEDs should be ON";
