#include "variant.h"

#include "../station/tester_texts.h"

// On this board the first UART's TXD and RXD are the pins ADBUS0 and ADBUS1.
const char variant_title_line[] = "  FT2232 USB-to-UART breakout board";
const char variant_connect_instruction[] = "\n Connect ADBUS1 and ADBUS0 for the self-test ";
const char variant_pass_message[] = LOOPCHECK_FT2232_PASS;
