// The 53c7xx option slots: lookups against what a user can write after "53c7xx=".
#include <tavek/ktest.h>
#include <tavek/string.h>
#include "drivers/scsi/53c7xx.h"

namespace {

// Later set-ups must find no slot of these tests: fill all eight and take them.
void use_up_slots() {
    long value;
    ncr53c7xx_parse_options("z,z,z,z,z,z,z,z");
    while (ncr53c7xx_find_option("z", &value)) {}
}

} // namespace

KTEST(ncr53c7xx, option_numbers_wider_than_32_bits_read_as_no_number) {
    const struct {
        const char* text;
        long want;
    } cases[] = {
        {"optlo:123", 123},
        {"optlo:017", 15},
        {"optlo:0x20001", 0x20001},
        {"optlo:0x80000000", long(s32(0x80000000u))},   // sign-extended by set-up
        {"optlo:4294967294", -2},
        {"optlo:0x100000000", -1},
        {"optlo:99999999999", -1},
        {"optlo:0x123456789abcdef0123", -1},
        {"optlo:077777777777777", -1},
        {"optlo", -1},
        {"optlo:", -1},
        {"optlo:-5", -1},
    };
    for (auto& c : cases) {
        long value = 7;
        ncr53c7xx_parse_options(c.text);
        KT_EXPECT_EQ(ncr53c7xx_find_option("optlo", &value), 1);
        KT_EXPECT_EQ(value, c.want);
    }
    use_up_slots();
}

KTEST(ncr53c7xx, each_host_takes_its_own_group_of_option_slots) {
    long value = 0;
    ncr53c7xx_parse_options("nosync,,optlo:5,next,optlo:6,nosync,next,a,b,c,d");
    // First host: nosync in slot 1, optlo in slot 3 (the empty item is skipped), a second
    // nosync is behind "next".
    KT_EXPECT_EQ(ncr53c7xx_find_option("nosync", &value), 1);
    KT_EXPECT_EQ(ncr53c7xx_find_option("nosync", &value), 0);
    KT_EXPECT_EQ(ncr53c7xx_find_option("optlo", &value), 3);
    KT_EXPECT_EQ(value, 5);
    KT_EXPECT_EQ(ncr53c7xx_find_option("next", &value), 4);
    // Second host.
    KT_EXPECT_EQ(ncr53c7xx_find_option("optlo", &value), 5);
    KT_EXPECT_EQ(value, 6);
    KT_EXPECT_EQ(ncr53c7xx_find_option("nosync", &value), 6);
    KT_EXPECT_EQ(ncr53c7xx_find_option("next", &value), 7);
    // Third host: only eight slots, so "d" is gone; no "next" is left.
    KT_EXPECT_EQ(ncr53c7xx_find_option("a", &value), 8);
    KT_EXPECT_EQ(ncr53c7xx_find_option("d", &value), 0);
    KT_EXPECT_EQ(ncr53c7xx_find_option("next", &value), 0);
    KT_EXPECT_EQ(ncr53c7xx_find_option("nosync", &value), 0);
    use_up_slots();
}
