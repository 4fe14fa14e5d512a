// The rate a terminal runs at as the kernel holds it, also for rates that
// have no Bnnn constant.
#ifndef KERNEL_SPEED_H
#define KERNEL_SPEED_H

// 0 when the terminal does not tell.
unsigned kernel_output_speed(int fd);

#endif
