// The IOBlix board and its 16C654 channels: the register map with the enhanced registers
// behind LCR 0xbf, FIFO trigger levels, interrupt identification, modem lines, flow control
// in both directions, overruns, absent channels and the board's interrupt gating.
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include "zorro/ioblix_board.h"

using namespace ruze;

namespace {

constexpr uint32_t uart0 = 0x1000;
uint32_t reg_at(unsigned channel, unsigned reg) { return uart0 + 0x80 * channel + (reg << 4); }
// While nothing arrives the receiver looks at the host side once a millisecond.
constexpr Picoseconds idle = ps_per_second / 1000;

struct Fixture {
    Timeline timeline;
    IoblixBoard board;
    std::string sent;
    std::deque<int> host_input;
    int int6_changes = 0;
    bool int6 = false;
    explicit Fixture(unsigned uarts = 4) : board(AutoConfigRom{}, 0xe90000, 0, uarts, timeline) {
        board.int6 = [this](bool on) {
            int6 = on;
            int6_changes++;
        };
        for (unsigned n = 0; n < uarts; n++) {
            Uart16c654* u = board.uart(n);
            u->on_transmit = [this](uint8_t b) { sent += char(b); };
            u->fetch_input = [this] {
                if (host_input.empty()) return -1;
                int b = host_input.front();
                host_input.pop_front();
                return b;
            };
            u->start();
        }
    }
    uint8_t in(unsigned c, unsigned r) { return board.read_byte(reg_at(c, r)); }
    void out(unsigned c, unsigned r, uint8_t v) { board.write_byte(reg_at(c, r), v); }
    void run_for(Picoseconds t) {
        Picoseconds end = timeline.now() + t;
        while (timeline.now() < end) {
            timeline.advance(ps_per_second / 100000);
            timeline.run_due();
        }
    }
    // 115200 bit/s, 8N1, FIFOs on with the given FCR.
    void program(unsigned c, uint8_t fcr, uint16_t divisor = 13) {
        out(c, 3, 0x83);
        out(c, 0, uint8_t(divisor));
        out(c, 1, uint8_t(divisor >> 8));
        out(c, 3, 0x03);
        out(c, 2, fcr);
    }
};

TEST(IoblixUart, EnhancedRegistersDecodeOnlyBehindLcrBf) {
    Fixture f;
    f.out(0, 4, 0x0b);                   // MCR
    f.out(0, 3, 0xbf);
    f.out(0, 2, 0x10);                   // EFR
    f.out(0, 4, 0x11);                   // XON1, not MCR
    f.out(0, 5, 0x12);                   // XON2
    f.out(0, 6, 0x13);                   // XOFF1
    f.out(0, 7, 0x14);                   // XOFF2
    EXPECT_EQ(f.in(0, 2), 0x10);
    EXPECT_EQ(f.in(0, 4), 0x11);
    EXPECT_EQ(f.in(0, 6), 0x13);
    // LCR bit 7 is set, so offsets 0 and 1 are the divisor latch.
    f.out(0, 0, 0x34);
    f.out(0, 1, 0x12);
    f.out(0, 3, 0x03);
    EXPECT_EQ(f.board.uart(0)->divisor(), 0x1234);
    EXPECT_EQ(f.board.uart(0)->efr_value(), 0x10);
    EXPECT_EQ(f.in(0, 4), 0x0b);         // MCR untouched by the XON1 write
    EXPECT_EQ(f.board.uart(0)->xon(0), 0x11);
    EXPECT_EQ(f.board.uart(0)->xoff(1), 0x14);
    // With LCR 0x03, offset 2 reads IIR (no FIFOs, nothing pending), not EFR.
    EXPECT_EQ(f.in(0, 2), 0x01);
}

TEST(IoblixUart, SleepAndUpperBitsNeedEnhancedFunctions) {
    Fixture f;
    f.out(0, 1, 0x10);
    EXPECT_FALSE(f.board.uart(0)->sleeping());
    f.out(0, 3, 0xbf);
    f.out(0, 2, 0x10);
    f.out(0, 3, 0x00);
    f.out(0, 1, 0x10);
    EXPECT_TRUE(f.board.uart(0)->sleeping());
    // Switching enhanced functions off latches the bits as they are.
    f.out(0, 3, 0xbf);
    f.out(0, 2, 0x00);
    f.out(0, 3, 0x00);
    f.out(0, 1, 0x00);
    EXPECT_TRUE(f.board.uart(0)->sleeping());
}

TEST(IoblixUart, ReceiveTriggerLevelsAndTimeout) {
    struct Case { uint8_t fcr; unsigned trigger; };
    for (Case c : {Case{0x01, 8}, Case{0x41, 16}, Case{0x81, 56}, Case{0xc1, 60}}) {
        Fixture f;
        f.program(0, c.fcr);
        f.out(0, 1, 0x01);               // received-data interrupt
        EXPECT_EQ(f.board.uart(0)->rx_trigger(), c.trigger) << int(c.fcr);
        for (unsigned i = 0; i < c.trigger - 1; i++) f.host_input.push_back('a' + int(i % 26));
        f.out(0, 4, 0x0a);               // RTS and OUT2: the peer may send
        Picoseconds ch = f.board.uart(0)->character_time();
        f.run_for(idle + ch * (c.trigger + 1));
        EXPECT_EQ(f.board.uart(0)->rx_count(), c.trigger - 1);
        EXPECT_EQ(f.in(0, 2) & 0x0f, 0x01) << "below the trigger no data interrupt yet";
        f.host_input.push_back('z');
        f.run_for(idle + ch * 2);
        EXPECT_EQ(f.in(0, 2), 0xc4) << int(c.fcr);
        // Below the trigger again, the time-out reports what is left after four characters.
        f.in(0, 0);
        EXPECT_EQ(f.in(0, 2) & 0x0f, 0x01);
        f.run_for(ch * 5);
        EXPECT_EQ(f.in(0, 2), 0xcc);
    }
}

TEST(IoblixUart, TransmitsAtTheProgrammedRateAndRaisesThre) {
    Fixture f;
    f.program(0, 0x01, 1250);            // 1200 bit/s
    f.out(0, 1, 0x02);
    EXPECT_EQ(f.in(0, 2), 0xc2);         // enabling with an empty FIFO interrupts at once
    EXPECT_EQ(f.in(0, 2), 0xc1);         // reading IIR took it
    for (char c : std::string("hello")) f.out(0, 0, uint8_t(c));
    EXPECT_EQ(f.in(0, 5) & 0x60, 0x00);
    Picoseconds ch = f.board.uart(0)->character_time();
    EXPECT_EQ(ch, Picoseconds(10) * 1250 * ps_per_second / 1'500'000);
    f.run_for(ch * 3);
    EXPECT_EQ(f.sent.size(), 2u);
    f.run_for(ch * 3);
    EXPECT_EQ(f.sent, "hello");
    EXPECT_EQ(f.in(0, 5) & 0x60, 0x60);
    EXPECT_EQ(f.in(0, 2), 0xc2);
}

TEST(IoblixUart, WordLengthMasksBothDirections) {
    Fixture f;
    f.program(0, 0x01);
    f.out(0, 3, 0x1a);                   // 7 bits, even parity
    f.out(0, 4, 0x02);
    f.out(0, 0, 0xff);
    f.host_input.push_back(0xc1);
    f.run_for(idle + f.board.uart(0)->character_time() * 3);
    EXPECT_EQ(f.sent, "\x7f");
    EXPECT_EQ(f.in(0, 0), 0x41);
}

TEST(IoblixUart, OverrunKeepsTheFifoAndFlagsOnce) {
    Fixture f;
    f.program(0, 0xc1);
    f.out(0, 1, 0x05);
    for (int i = 0; i < 70; i++) f.host_input.push_back(i);
    f.out(0, 4, 0x02);
    f.run_for(idle + f.board.uart(0)->character_time() * 75);
    EXPECT_EQ(f.board.uart(0)->rx_count(), 64u);
    EXPECT_EQ(f.board.uart(0)->overruns(), 6u);
    EXPECT_EQ(f.in(0, 2), 0xc6);         // line status first
    uint8_t lsr = f.in(0, 5);
    EXPECT_TRUE(lsr & 0x02);
    EXPECT_FALSE(f.in(0, 5) & 0x02) << "reading LSR clears the overrun";
    for (int i = 0; i < 64; i++) EXPECT_EQ(f.in(0, 0), i);
}

TEST(IoblixUart, RtsHoldsThePeerAndAutoCtsHoldsTheTransmitter) {
    Fixture f;
    f.program(0, 0x01);
    Picoseconds ch = f.board.uart(0)->character_time();
    f.host_input = {'x', 'y'};
    f.run_for(ch * 4);
    EXPECT_EQ(f.board.uart(0)->rx_count(), 0u) << "RTS down: the peer waits";
    f.out(0, 4, 0x02);
    f.run_for(idle + ch * 4);
    EXPECT_EQ(f.board.uart(0)->rx_count(), 2u);

    f.out(0, 3, 0xbf);
    f.out(0, 2, 0x90);                   // enhanced, auto-CTS
    f.out(0, 3, 0x03);
    f.board.uart(0)->set_line(Uart16c654::cts, false);
    f.out(0, 0, 'A');
    f.run_for(ch * 4);
    EXPECT_EQ(f.sent, "");
    f.board.uart(0)->set_line(Uart16c654::cts, true);
    f.run_for(ch * 2);
    EXPECT_EQ(f.sent, "A");
}

TEST(IoblixUart, ModemLinesReportChangesUntilMsrIsRead) {
    Fixture f;
    f.out(0, 1, 0x08);
    Uart16c654& u = *f.board.uart(0);
    // The board starts with the peer's CTS, DSR and CD up, each a change not yet read.
    EXPECT_EQ(f.in(0, 6), 0xbb);
    EXPECT_EQ(f.in(0, 2), 0x01);
    u.set_line(Uart16c654::dsr, false);
    u.set_line(Uart16c654::cd, false);
    u.set_line(Uart16c654::cts, false);
    EXPECT_EQ(f.in(0, 6), 0x0b);
    u.set_line(Uart16c654::cd, true);
    u.set_line(Uart16c654::cts, true);
    EXPECT_EQ(f.in(0, 2), 0x00);
    EXPECT_EQ(f.in(0, 6), 0x99);
    EXPECT_EQ(f.in(0, 6), 0x90);
    EXPECT_EQ(f.in(0, 2), 0x01);
    u.set_line(Uart16c654::ri, true);
    EXPECT_EQ(f.in(0, 6), 0xd0) << "RI reports its trailing edge only";
    u.set_line(Uart16c654::ri, false);
    EXPECT_EQ(f.in(0, 6), 0x94);
}

TEST(IoblixBoard, AbsentChannelsFloatAndInterruptsNeedOut2AndTheEnable) {
    Fixture f(2);
    EXPECT_EQ(f.in(2, 5), 0xff);
    EXPECT_EQ(f.in(3, 5), 0xff);
    f.out(3, 3, 0x03);
    EXPECT_EQ(f.in(3, 3), 0xff);
    EXPECT_NE(f.in(1, 5), 0xff);

    f.out(1, 1, 0x02);                   // THRE pending at once
    EXPECT_FALSE(f.int6);
    f.out(1, 4, 0x08);                   // OUT2
    EXPECT_FALSE(f.int6) << "board enable still off";
    f.board.write_byte(2, 0x80);
    EXPECT_TRUE(f.int6);
    f.in(1, 2);
    EXPECT_FALSE(f.int6);
    EXPECT_EQ(f.board.read_byte(2), 0x80);
}

TEST(IoblixUart, HostBreakIsAZeroWithBreakAndFraming) {
    Fixture f;
    f.program(0, 0x01);
    f.out(0, 1, 0x05);
    f.board.uart(0)->receive_break();
    f.run_for(idle + f.board.uart(0)->character_time() * 2);
    EXPECT_EQ(f.in(0, 2), 0xc6);
    EXPECT_EQ(f.in(0, 5) & 0x19, 0x19);
    EXPECT_EQ(f.in(0, 0), 0);
}

} // namespace
