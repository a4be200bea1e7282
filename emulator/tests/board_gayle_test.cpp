// Gayle: the PCMCIA registers the kernel writes, the card's CIS in attribute memory, the
// reset that a read ends, and the IDE interrupt onto INT2.
#include <gtest/gtest.h>
#include <vector>
#include "board/gayle.h"

using namespace ruze;

TEST(Gayle, RegistersCisAndReset) {
    Gayle g({0x01, 0x02, 0xaa, 0xbb, 0xff});
    EXPECT_EQ(g.read_byte(0x0000) & Gayle::status_card_present, Gayle::status_card_present);
    g.write_byte(0x0000, 0x18);                 // write enable
    EXPECT_EQ(g.read_byte(0x0000), 0x18 | Gayle::status_card_present);
    g.write_byte(0x3000, 0x09);                 // 5 V, 100 ns
    EXPECT_EQ(g.config(), 0x09);
    Gayle::CardSpace& card = g.card_space();
    const uint8_t want[] = {0x01, 0x02, 0xaa, 0xbb, 0xff};
    for (unsigned i = 0; i < 5; i++) {
        EXPECT_EQ(card.read_byte(2 * i), want[i]);
        EXPECT_EQ(card.read_byte(2 * i + 1), 0xff);
    }
    card.write_byte(Gayle::CardSpace::reset_offset, 0);
    EXPECT_TRUE(g.card_in_reset());
    card.read_byte(Gayle::CardSpace::reset_offset);
    EXPECT_FALSE(g.card_in_reset());

    Gayle empty;
    EXPECT_EQ(empty.read_byte(0x0000) & Gayle::status_card_present, 0);
    EXPECT_EQ(empty.card_space().read_byte(0), 0xff);
}

TEST(Gayle, IdeInterruptNeedsItsEnableBit) {
    Gayle g;
    std::vector<bool> int2;
    g.on_int2 = [&](bool on) { int2.push_back(on); };
    g.set_ide_irq(true);
    EXPECT_TRUE(int2.empty());
    g.write_byte(0x2000, Gayle::irq_ide);       // the kernel's interrupt set-up
    EXPECT_EQ(int2, std::vector<bool>{true});
    g.set_ide_irq(false);
    g.write_byte(0x1000, 0x00);                 // acknowledge
    EXPECT_EQ(int2, (std::vector<bool>{true, false}));
    EXPECT_EQ(g.read_byte(0x1000) & Gayle::irq_ide, 0);
}
