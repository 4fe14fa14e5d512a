// The board variant's texts. Each build links exactly one variant_*.cpp.
#ifndef LOOPCHECK_VARIANT_H
#define LOOPCHECK_VARIANT_H

extern const char variant_title_line[];
extern const char variant_connect_instruction[];
extern const char variant_pass_message[];

#endif
