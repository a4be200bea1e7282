// The Gayle PCMCIA routines on an A1200 with the emulator's small memory card, whose
// information structure is {0x01, 3: d9 01 ff} {0x15, 6: 04 01 "RUZ" 00} {0xff}.
#include <amiga/amigahw.h>
#include <amiga/gayle.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/timer.h>

// Needs a card in the slot.
KTEST_OWN_BOOT(pcmcia);

KTEST(pcmcia, copy_tuple_finds_and_cuts) {
    static const u8 version[] = {0x15, 0x06, 0x04, 0x01, 'R', 'U', 'Z', 0x00};
    static const u8 device[] = {0x01, 0x03, 0xd9, 0x01, 0xff};
    struct {
        u8 code;
        int maximum;
        const u8* want;
        int len;
    } cases[] = {
        {0x15, 64, version, 8},  // the second tuple, found past the first
        {0x15, 4, version, 4},   // cut at the maximum
        {0x01, 64, device, 5},  {0x01, 0, device, 0}, {0x20, 64, nullptr, 0},  // not on the card
        {0xff, 64, nullptr, 0},  // the end marker is not a tuple
    };
    for (auto& c : cases) {
        u8 buf[64];
        memset(buf, 0xee, sizeof buf);
        int got = pcmcia_copy_tuple(c.code, buf, c.maximum);
        if (got != c.len) ktest_fail(kt, __FILE__, __LINE__, "tuple length", got, c.len);
        if (c.want && got == c.len && memcmp(buf, c.want, c.len))
            ktest_fail(kt, __FILE__, __LINE__, "tuple bytes", buf[0], c.want[0]);
        if (buf[c.len] != 0xee)
            ktest_fail(kt, __FILE__, __LINE__, "byte past the copy", buf[c.len], 0xee);
    }
}

KTEST(pcmcia, voltage_and_speed_share_the_configuration) {
    struct {
        int volts;
        u8 bits;
    } volts[] = {{5, 1}, {12, 2}, {0, 0}, {3, 0}, {5, 1}};
    for (auto& v : volts) {
        KT_EXPECT_EQ(pcmcia_program_voltage(v.volts), v.volts);
        KT_EXPECT_EQ(io_read8(GAYLE_CONFIG) & 0x03, v.bits);
        KT_EXPECT_EQ(gayle_config_shadow, io_read8(GAYLE_CONFIG));
    }
    struct {
        int ns;
        u8 bits;
    } speeds[] = {{60, 8}, {100, 8}, {101, 4}, {150, 4}, {250, 0}, {251, 12}, {720, 12}};
    for (auto& s : speeds) {
        KT_EXPECT_EQ(pcmcia_access_speed(s.ns), s.bits);
        KT_EXPECT_EQ(io_read8(GAYLE_CONFIG), 0x01 | s.bits);  // the 5 V bits stay
    }
    KT_EXPECT_EQ(pcmcia_program_voltage(12), 12);
    KT_EXPECT_EQ(io_read8(GAYLE_CONFIG), 0x02 | 12);  // and the speed bits stay too
    pcmcia_program_voltage(0);
    pcmcia_access_speed(250);
    KT_EXPECT_EQ(io_read8(GAYLE_CONFIG), 0);
}

KTEST(pcmcia, write_enable_and_reset) {
    pcmcia_write_enable();
    KT_EXPECT_EQ(io_read8(GAYLE_CARDSTATUS) & 0x18, 0x18);
    pcmcia_write_disable();
    KT_EXPECT_EQ(io_read8(GAYLE_CARDSTATUS) & 0x18, 0);
    KT_EXPECT(io_read8(GAYLE_CARDSTATUS) & 0x40);  // the card is still seen

    unsigned long before = jiffies;
    pcmcia_reset();
    KT_EXPECT(time_after(jiffies, before));
    u8 head[2] = {};
    KT_EXPECT_EQ(pcmcia_copy_tuple(0x15, head, 2), 2);  // the card answers after the reset
    KT_EXPECT(head[0] == 0x15 && head[1] == 0x06);
}
