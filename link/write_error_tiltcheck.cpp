// tiltcheck reports a failed write without a line end: the next text on
// standard error continues the same line.
#include "link.h"

const char link_write_error_text[] = "Error sending data";
const int link_write_error_length = sizeof link_write_error_text - 1;
