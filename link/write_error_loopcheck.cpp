// The loopback testers report a failed write as a line of its own.
#include "link.h"

const char link_write_error_text[] = " Error sending data\n";
const int link_write_error_length = sizeof link_write_error_text - 1;
