// Paula's serial port through the custom-chip registers: transmit with the buffer flags
// and character times, receive paced by the guest taking each byte.
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <unistd.h>
#include <cstdio>
#include "board/custom_chips.h"
#include "host/serial_backend.h"

using namespace ruze;

namespace {

constexpr uint64_t colorclock = 5 * 709379;

struct Port {
    Timeline timeline;
    PaulaInterrupts paula;
    PaulaSerial serial{paula, timeline, colorclock};
    std::vector<uint8_t> chip = std::vector<uint8_t>(0x1000);
    PaulaAudio audio{paula, timeline, colorclock, chip.data(), 0x1000};
    CustomChips custom{ChipIdentity{}, timeline, paula, serial, audio, colorclock};
    std::string sent;
    std::deque<int> host_input;
    Port() {
        serial.on_transmit = [this](uint8_t b) { sent += char(b); };
        serial.fetch_input = [this]() {
            if (host_input.empty()) return -1;
            int b = host_input.front();
            host_input.pop_front();
            return b;
        };
    }
    uint16_t serdatr() { return custom.read_register(CustomChips::serdatr); }
    void run_for(Picoseconds t) {
        timeline.advance(t);
        timeline.run_due();
    }
};

} // namespace

TEST(Serial, TransmitEmptiesBufferThenShiftRegister) {
    Port p;
    p.custom.write_register(CustomChips::serper, 368);     // 9600 baud
    Picoseconds char_time = p.serial.character_time();
    EXPECT_NEAR(double(char_time) / double(ps_per_second), 10.0 / 9600, 1e-5);
    EXPECT_EQ(p.serdatr() & 0x3000, 0x3000);
    p.custom.write(CustomChips::serdat, 2, 'h' | 0x100);
    // The shift register took it at once: buffer empty again, shift register busy.
    EXPECT_EQ(p.serdatr() & 0x3000, 0x2000);
    EXPECT_EQ(p.paula.intreqr() & 0x0001, 0x0001);          // TBE requested
    p.custom.write(CustomChips::serdat, 2, 'i' | 0x100);
    EXPECT_EQ(p.serdatr() & 0x2000, 0);                     // now the buffer waits
    EXPECT_EQ(p.sent, "h");
    p.run_for(char_time);
    EXPECT_EQ(p.sent, "hi");
    EXPECT_EQ(p.serdatr() & 0x2000, 0x2000);
    p.run_for(char_time);
    EXPECT_EQ(p.serdatr() & 0x3000, 0x3000);
}

TEST(Serial, DebugConsoleLoopNeedsNoSerper) {
    // The kernel's early console never programs SERPER and polls TBE after each byte.
    Port p;
    for (char c : std::string("Tavek\n")) {
        p.custom.write(CustomChips::serdat, 2, uint8_t(c) | 0x100);
        int polls = 0;
        while (!(p.serdatr() & 0x2000) && polls++ < 1000) p.run_for(ps_per_second / 1000000);
        EXPECT_LT(polls, 1000);
    }
    EXPECT_EQ(p.sent, "Tavek\n");
}

TEST(Serial, ReceiveWaitsForTheGuestToTakeEachByte) {
    Port p;
    p.host_input = {'o', 'k'};
    p.serial.start_receiver();
    p.run_for(ps_per_second / 100);
    uint16_t v = p.serdatr();
    EXPECT_EQ(v & 0x4000, 0x4000);                          // RBF
    EXPECT_EQ(v & 0x1ff, 0x100 | 'o');
    EXPECT_EQ(p.paula.intreqr() & 0x0800, 0x0800);
    // Not taken yet: the next byte waits instead of overrunning.
    p.run_for(ps_per_second / 100);
    EXPECT_EQ(p.serdatr() & 0xff, 'o');
    p.custom.write_register(CustomChips::intreq, 0x0800);   // the driver acknowledges RBF
    EXPECT_EQ(p.serdatr() & 0x4000, 0);
    p.run_for(ps_per_second / 100);
    EXPECT_EQ(p.serdatr() & 0xff, 'k');
    EXPECT_TRUE(p.host_input.empty());
}

TEST(CustomChips, IdentificationAndDmaControl) {
    struct Case { ChipIdentity id; uint16_t agnus; uint16_t denise; };
    const Case cases[] = {
        {{0x22, 0x00f8, true, 50}, 0x22, 0x00f8},   // AGA PAL: Alice, Lisa
        {{0x30, 0xfffc, false, 60}, 0x30, 0xfffc},  // ECS NTSC
        {{0x00, 0xffff, true, 50}, 0x00, 0xffff},   // OCS: no Denise register
    };
    for (const Case& c : cases) {
        Timeline tl;
        PaulaInterrupts paula;
        PaulaSerial serial(paula, tl, colorclock);
        std::vector<uint8_t> chip(0x1000);
        PaulaAudio audio(paula, tl, colorclock, chip.data(), 0x1000);
        CustomChips custom(c.id, tl, paula, serial, audio, colorclock);
        EXPECT_EQ((custom.read(CustomChips::vposr, 2) >> 8) & 0x7f, c.agnus);
        EXPECT_EQ(custom.read(CustomChips::deniseid, 2), c.denise);
        custom.write(CustomChips::dmacon, 2, 0x01ff);
        custom.write(CustomChips::dmacon, 2, 0x8200);
        EXPECT_EQ(custom.read(CustomChips::dmaconr, 2) & 0x07ff, 0x0200);
        // Write-only registers read as the open bus, with no effect.
        EXPECT_EQ(custom.read(CustomChips::intena, 2), 0xffff);
        // A 32-bit access is the two registers, high first.
        custom.write(CustomChips::intena, 4, 0xc0208020);   // INTENA, then INTREQ
        EXPECT_EQ(custom.read(CustomChips::intenar, 4), 0x40200020u);
    }
}

TEST(CustomChips, VerticalBlankAtTheFrameRate) {
    Port p;
    p.custom.start_frames();
    p.paula.write_intena(0xc020);
    int frames = 0;
    for (int i = 0; i < 100; i++) {
        p.run_for(ps_per_second / 100);
        if (p.paula.intreqr() & 0x0020) { frames++; p.paula.write_intreq(0x0020); }
    }
    EXPECT_EQ(frames, 50);
}

TEST(SerialBackend, FileAndErrors) {
    std::string path = ::testing::TempDir() + "ruze-serial-" + std::to_string(getpid()) + ".txt";
    std::string error;
    {
        auto b = open_serial_backend("file:" + path, error);
        ASSERT_TRUE(b) << error;
        for (char c : std::string("console\n")) b->write(uint8_t(c));
        EXPECT_EQ(b->read(), -1);
    }
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    char buf[32] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 8u);
    fclose(f);
    unlink(path.c_str());
    EXPECT_STREQ(buf, "console\n");
    const char* bad[] = {"telnet:23", "tcp:example.org:80", "tcp:99999", "file:/nonexistent/dir/x"};
    for (const char* backend : bad) {
        error.clear();
        EXPECT_FALSE(open_serial_backend(backend, error)) << backend;
        EXPECT_FALSE(error.empty()) << backend;
    }
    EXPECT_TRUE(open_serial_backend("none", error));
}
