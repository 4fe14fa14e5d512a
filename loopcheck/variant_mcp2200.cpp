/*
 * Supplies the title, jumper instruction and pass message that loopcheck prints when built for the
 * MCP2200 board.
 */
#include "variant.h"

#include "../station/tester_texts.h"

const char variant_title_line[] = "  MCP2200 USB-to-UART breakout board";
const char variant_connect_instruction[] = "\n Connect TXD and RXD for the self-test ";
const char variant_pass_message[] = LOOPCHECK_MCP2200_PASS;
