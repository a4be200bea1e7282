// The Amiga keyboard on CIA A's serial line: the byte encoding, the wait for the computer's
// acknowledge, the resend after a lost sync and the buffer's limit; the mouse counters and
// buttons; and the key-script syntax.
#include <gtest/gtest.h>
#include <vector>
#include "board/amiga_keyboard.h"
#include "board/cia.h"
#include "host/key_script.h"

using namespace ruze;

namespace {

constexpr Picoseconds ms = ps_per_second / 1000;

// The fixture plays the kernel's side of the link. The timeline is declared first because the CIA
// and the keyboard are built on it, and members are constructed in declaration order.
struct Fixture {
    Timeline timeline;
    Cia cia{{"CIA A", true, 709379, 1, 50, 0xff}, timeline};
    AmigaKeyboard kbd{timeline, cia};
    std::vector<uint8_t> got;   // decoded as the kernel does
    Fixture() {
        // Bit 7 makes this write set mask bits instead of clearing them; bit 3 is the serial port.
        cia.write_register(Cia::icr, 0x88);   // serial-port interrupt on
        // Without this route the keyboard would not see the pulse that take() writes, and so no
        // acknowledge.
        cia.on_control_a = [this](uint8_t v) { kbd.control_a_written(v); };
    }
    void run_for(Picoseconds t) {
        Picoseconds end = timeline.now() + t;
        while (timeline.now() < end) {
            // Steps of 0.1 ms, cut short at the end time, so an interrupt is served soon after its
            // byte arrives.
            timeline.advance_to(std::min(end, timeline.now() + ms / 10));
            timeline.run_due();
            if (cia.irq()) take(true);
        }
    }
    // The interrupt: read the byte, then (when `ack`) the pulse on the serial direction bit.
    void take(bool ack) {
        // Reading ICR clears the pending interrupt; otherwise irq() would stay up and the same
        // byte would be taken again.
        cia.read_register(Cia::icr);
        uint8_t inv = uint8_t(~cia.read_register(Cia::sdr));
        // Rotating right undoes the keyboard's left rotation: 0x75 on the wire inverts to 0x8a,
        // which gives 0x45.
        got.push_back(uint8_t(inv >> 1 | inv << 7));
        if (!ack) return;
        cia.write_register(Cia::cra, 0x40);
        cia.write_register(Cia::cra, 0x00);
    }
};

} // namespace

TEST(AmigaKeyboard, EncodesAsTheInvertedLeftRotation) {
    for (unsigned d = 0; d < 256; d++) {
        uint8_t s = AmigaKeyboard::encode(uint8_t(d));
        uint8_t inv = uint8_t(~s);
        EXPECT_EQ(uint8_t(inv >> 1 | inv << 7), d);
    }
    EXPECT_EQ(AmigaKeyboard::encode(0x45), uint8_t(~0x8a));
}

TEST(AmigaKeyboard, SendsTheNextByteOnlyAfterTheAcknowledge) {
    Fixture f;
    f.kbd.queue(0x20, 0);
    f.kbd.queue(0xa0, 0);
    f.run_for(2 * ms);
    ASSERT_EQ(f.got, (std::vector<uint8_t>{0x20, 0xa0}));
    EXPECT_TRUE(f.kbd.idle());
}

TEST(AmigaKeyboard, WithoutAcknowledgeResyncsAndSendsTheByteAgain) {
    Fixture f;
    f.kbd.queue(0x33, 0);
    f.kbd.queue(0x34, 0);
    // run_for() would acknowledge the byte, so this step moves the timeline by hand.
    f.timeline.advance_to(ms);
    f.timeline.run_due();
    ASSERT_TRUE(f.cia.irq());
    f.take(false);              // read, never acknowledged
    f.run_for(150 * ms);        // past the 143 ms timeout
    f.run_for(5 * ms);
    // The acknowledged lost-sync code comes before the repeat of 0x33, and 0x34 has waited behind
    // both.
    EXPECT_EQ(f.got, (std::vector<uint8_t>{0x33, AmigaKeyboard::lost_sync, 0x33, 0x34}));
    EXPECT_EQ(f.kbd.resyncs(), 1u);
}

TEST(AmigaKeyboard, AFullBufferRefusesAndReportsOverflow) {
    Fixture f;
    // No time passes while the buffer fills, so nothing drains and the next key must be refused.
    for (unsigned i = 0; i < AmigaKeyboard::buffer_size; i++) EXPECT_TRUE(f.kbd.queue(uint8_t(i), 0));
    EXPECT_FALSE(f.kbd.queue(0x40, 0));
    f.run_for(20 * ms);
    ASSERT_EQ(f.got.size(), AmigaKeyboard::buffer_size + 1);
    EXPECT_EQ(f.got.back(), 0xfa);
    for (unsigned i = 0; i < AmigaKeyboard::buffer_size; i++) EXPECT_EQ(f.got[i], i);
}

TEST(AmigaKeyboard, KeysWaitForTheirTime) {
    Fixture f;
    f.kbd.queue(0x10, 50 * ms);
    f.run_for(40 * ms);
    EXPECT_TRUE(f.got.empty());
    f.run_for(20 * ms);
    EXPECT_EQ(f.got, (std::vector<uint8_t>{0x10}));
}

TEST(AmigaMouse, MovesSpreadOverFramesAndWrap) {
    AmigaMouse m;
    m.joytest(0);
    m.move(100, -3);
    m.frame();
    // Vertical movement is the high byte, where -3 is 0xfd; the horizontal 100 is cut to one
    // frame's step.
    EXPECT_EQ(m.joy0dat(), uint16_t((0xfd << 8) | AmigaMouse::max_step));
    m.frame();
    m.frame();
    m.frame();
    EXPECT_EQ(m.joy0dat() & 0xff, 100);
    m.move(200, 0);
    for (int i = 0; i < 10; i++) m.frame();
    // The counter is eight bits wide: 100 + 200 = 300 reads as 44.
    EXPECT_EQ(m.joy0dat() & 0xff, (100 + 200) & 0xff);
    // Buttons read low when pressed: right clears 0x0400, middle clears 0x0100.
    EXPECT_EQ(m.potgor() & 0x0500, 0x0500);
    m.set_button(AmigaMouse::right, true);
    EXPECT_EQ(m.potgor() & 0x0500, 0x0100);
    m.set_button(AmigaMouse::middle, true);
    EXPECT_EQ(m.potgor() & 0x0500, 0);
}

TEST(KeyScript, NamesKeys) {
    struct { const char* name; int code; } cases[] = {
        {"Help", 0x5f}, {"F1", 0x50}, {"F10", 0x59}, {"F11", -1}, {"a", 0x20}, {"R", 0x13},
        {"5", 0x05}, {"[", 0x1a}, {"0x45", 0x45}, {"0x78", -1}, {"KP5", 0x2e}, {"RAlt", 0x65},
        {"Nope", -1}, {"", -1},
    };
    for (auto& c : cases) {
        auto k = KeyScript::keycode(c.name);
        // A name without a key code yields an empty result, mapped to -1 here to match the table.
        EXPECT_EQ(k ? int(*k) : -1, c.code) << c.name;
    }
}
