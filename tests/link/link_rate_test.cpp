// The rate a PC's UART really runs at for a rate asked of it, and whether
// that still frames bytes sent at the asked rate.
#include "link_kernel_line.h"

#include <gtest/gtest.h>

namespace {

struct DivisorCase {
    unsigned long long base;
    unsigned long long asked;
    unsigned long long runs_at; // 0: the UART cannot make it
    bool taken;
};

const DivisorCase divisor_cases[] = {
    {115200, 115200, 115200, true},  {115200, 57600, 57600, true},  {115200, 38400, 38400, true},
    {115200, 9600, 9600, true},      {115200, 14400, 14400, true},  {115200, 300, 300, true},
    {115200, 12345, 12800, false},   // divisor 9: +3.7 %
    {115200, 31250, 28800, false},   // divisor 4: -7.8 %
    {115200, 56000, 57600, false},   // divisor 2: +2.9 %
    {115200, 250000, 115200, false}, // above the base: divisor 1, -54 %
    {115200, 230400, 115200, false}, // divisor 1: -50 %
    {115200, 116000, 115200, true},  // above the base yet 0.7 % off: the kernel takes it too
    {115200, 117500, 115200, true},  // -1.96 %
    {115200, 117600, 115200, false}, // -2.04 %
    {115200, 113000, 115200, true},  // +1.9 %
    {1500000, 31250, 31250, true},   // a faster clock divides MIDI exactly
    {1500000, 250000, 250000, true}, {1843200, 12345, 12370, true}, // divisor 149: +0.2 %
};

TEST(LinkUartDivisor, RateTheDivisorMakesAndWhetherItIsTaken) {
    for (const DivisorCase &c : divisor_cases) {
        const unsigned long long runs_at = link_uart_divided_rate(c.base, c.asked);
        EXPECT_EQ(runs_at, c.runs_at) << c.asked << " on " << c.base;
        EXPECT_EQ(runs_at != 0 && link_rate_close_enough(runs_at, c.asked), c.taken)
            << c.asked << " on " << c.base;
    }
}

TEST(LinkUartDivisor, TwoPercentEitherWayAndNoFurther) {
    EXPECT_TRUE(link_rate_close_enough(10200, 10000));
    EXPECT_TRUE(link_rate_close_enough(9800, 10000));
    EXPECT_FALSE(link_rate_close_enough(10201, 10000));
    EXPECT_FALSE(link_rate_close_enough(9799, 10000));
    EXPECT_EQ(link_uart_divided_rate(0, 9600), 0u) << "no clock";
    EXPECT_EQ(link_uart_divided_rate(115200, 0), 0u);
}

} // namespace
