// Audio DMA as the kernel's beep uses it: channel 2 starts and stops with DMACON, fetches
// its block from chip RAM (through a kernel-space pointer too), requests AUD2 at each block.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "board/custom_chips.h"

using namespace ruze;

TEST(Audio, BeepPlaysFromChipRamAndIsLogged) {
    constexpr uint64_t colorclock = 5 * 709379;
    Timeline tl;
    PaulaInterrupts paula;
    PaulaSerial serial(paula, tl, colorclock);
    std::vector<uint8_t> chip(0x200000);
    const int8_t sine[20] = {0, 39, 73, 103, 121, 127, 121, 103, 75, 39, 0, -39, -75, -103, -121, -127, -121, -103, -75, -39};
    memcpy(&chip[0x1ff000], sine, 20);
    PaulaAudio audio(paula, tl, colorclock, chip.data(), uint32_t(chip.size()));
    CustomChips custom(ChipIdentity{}, tl, paula, serial, audio, colorclock);
    std::vector<std::string> log;
    audio.log = [&](const std::string& t) { log.push_back(t); };

    custom.write(CustomChips::dmacon, 2, 0x8200);
    custom.write(0x0c0, 4, 0x801ff000);                       // the kernel-space address
    custom.write(0x0c4, 2, 10);
    uint16_t period = uint16_t(((5 * 709379 + 10) / 20) / 440);
    custom.write(0x0c6, 2, period);
    custom.write(0x0c8, 2, 32);
    EXPECT_EQ(custom.read(CustomChips::dmaconr, 2) & 0x4, 0);
    custom.write(CustomChips::dmacon, 2, 0x8004);
    EXPECT_EQ(custom.read(CustomChips::dmaconr, 2) & 0x4, 0x4);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("audio 2 start period " + std::to_string(period) + " volume 32"), std::string::npos);
    EXPECT_NE(log[0].find("tone 440"), std::string::npos) << log[0];
    ASSERT_EQ(audio.last_block(2).size(), 20u);
    EXPECT_EQ(memcmp(audio.last_block(2).data(), sine, 20), 0);
    EXPECT_EQ(paula.intreqr() & 0x0200, 0x0200);

    // One block lasts 20 samples of `period` colour clocks; the next reload requests again.
    paula.write_intreq(0x0200);
    tl.advance(Picoseconds((unsigned __int128)20 * period * ps_per_second / colorclock) + 1);
    tl.run_due();
    EXPECT_EQ(paula.intreqr() & 0x0200, 0x0200);

    custom.write(CustomChips::dmacon, 2, 0x0004);
    custom.write(0x0c6, 2, 65535);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("audio 2 stop"), std::string::npos);
    paula.write_intreq(0x0200);
    tl.advance(ps_per_second);
    tl.run_due();
    EXPECT_EQ(paula.intreqr() & 0x0200, 0);
}
