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

// The mixed stream: channels 0 and 3 left, 1 and 2 right, each sample times its volume; a
// high byte at volume 64 with its low six bits at volume 1 gives the 14-bit sample back.
TEST(Audio, MixesChannelsIntoTheWavStream) {
    constexpr uint64_t colorclock = 5 * 709379;
    Timeline tl;
    PaulaInterrupts paula;
    PaulaSerial serial(paula, tl, colorclock);
    std::vector<uint8_t> chip(0x10000);
    for (int i = 0; i < 64; i++) {
        chip[0x1000 + i] = uint8_t(i - 32);  // channel 0: high bytes
        chip[0x2000 + i] = 0x40;             // channel 1: 64 throughout
        chip[0x3000 + i] = 0x80;             // channel 2: -128, at volume 0
        chip[0x4000 + i] = uint8_t(i & 0x3f);  // channel 3: low parts
    }
    PaulaAudio audio(paula, tl, colorclock, chip.data(), uint32_t(chip.size()));
    CustomChips custom(ChipIdentity{}, tl, paula, serial, audio, colorclock);
    audio.record_wav();
    const uint16_t volume[4] = {64, 32, 0, 1};
    for (int ch = 0; ch < 4; ch++) {
        uint32_t base = 0x0a0 + 16 * ch;
        custom.write(base, 4, uint32_t(0x1000 * (ch + 1)));
        custom.write(base + 4, 2, 32);  // 32 words: 64 samples
        custom.write(base + 6, 2, 400);
        custom.write(base + 8, 2, volume[ch]);
    }
    custom.write(CustomChips::dmacon, 2, 0x820f);
    // Half a block, then off: the stream ends at the stop.
    Picoseconds sample = Picoseconds((unsigned __int128)400 * ps_per_second / colorclock);
    tl.advance(32 * sample);
    tl.run_due();
    custom.write(CustomChips::dmacon, 2, 0x000f);
    const std::vector<int16_t>& wav = audio.recorded();
    uint64_t frames = 32 * 400ull * PaulaAudio::wav_rate / colorclock;
    ASSERT_NEAR(double(wav.size() / 2), double(frames), 1.0);
    for (size_t f = 0; f < wav.size() / 2; f++) {
        uint64_t k = uint64_t((unsigned __int128)f * colorclock / (400ull * PaulaAudio::wav_rate));
        int high = int(k) - 32, low = int(k & 0x3f);
        EXPECT_EQ(wav[2 * f], (high * 64 + low) * 2) << "left frame " << f;
        EXPECT_EQ(wav[2 * f + 1], 64 * 32 * 2) << "right frame " << f;
    }
    std::string path = testing::TempDir() + "/mix.wav";
    ASSERT_EQ(audio.write_wav(path), 0);
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    uint8_t header[44];
    ASSERT_EQ(fread(header, 1, 44, file), 44u);
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fclose(file);
    EXPECT_EQ(memcmp(header, "RIFF", 4), 0);
    EXPECT_EQ(memcmp(header + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(header[22], 2);                                          // channels
    EXPECT_EQ(header[24] | header[25] << 8 | header[26] << 16, 44100);  // rate
    EXPECT_EQ(header[34], 16);                                         // bits
    EXPECT_EQ(size, 44 + long(wav.size()) * 2);
    EXPECT_EQ(long(header[40] | header[41] << 8 | header[42] << 16), size - 44);
}
