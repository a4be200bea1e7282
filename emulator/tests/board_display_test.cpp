// The chip set's picture: a copper list of the usual lores and hires screens drawn from Chip
// RAM, the 8-bit vertical wait past line 255, the AGA colour halves, interlaced frames, and
// the PNG writer's checksums.
#include <gtest/gtest.h>
#include <vector>
#include "board/chip_display.h"
#include "host/png_writer.h"

using namespace ruze;

namespace {

struct Screen {
    std::vector<uint8_t> ram = std::vector<uint8_t>(512 * 1024, 0);
    uint32_t list = 0x1000, cop = 0x1000;
    void word(uint32_t at, uint16_t v) { ram[at] = uint8_t(v >> 8), ram[at + 1] = uint8_t(v); }
    void move(uint16_t reg, uint16_t value) { word(cop, reg), word(cop + 2, value), cop += 4; }
    void wait(unsigned line, unsigned clock) { word(cop, uint16_t((line & 0xff) << 8 | (clock & 0xfe) | 1)), word(cop + 2, 0xfffe), cop += 4; }
    void end() { word(cop, 0xffff), word(cop + 2, 0xfffe), cop += 4; }
    void plane_pointer(unsigned k, uint32_t at) { move(uint16_t(0x0e0 + 4 * k), uint16_t(at >> 16)), move(uint16_t(0x0e2 + 4 * k), uint16_t(at)); }
};

void start(ChipDisplay& d, const Screen& s) {
    d.write(0x080, uint16_t(s.list >> 16), 0);
    d.write(0x082, uint16_t(s.list), 0);
    d.write_dmacon(0x83c0, 0x03c0, 0);
    d.write(0x088, 0, 0);
}

unsigned colour_at(const Picture& p, unsigned x, unsigned y) {
    const uint8_t* c = &p.rgb[(size_t(y) * p.width + x) * 3];
    return unsigned(c[0]) << 16 | c[1] << 8 | c[2];
}

}

TEST(ChipDisplay, LoresAndHiresScreensFromTheCopper) {
    struct Case { uint16_t con0, ddfstrt, ddfstop; unsigned width; };
    const Case cases[] = {{0x2200, 0x38, 0xd0, 320}, {0xa200, 0x3c, 0xd4, 640}};
    for (const Case& c : cases) {
        Screen s;
        const uint32_t plane0 = 0x10000, plane1 = 0x30000;
        unsigned row_bytes = c.width / 8;
        // Plane 0: a stripe every 8 pixels of each line's number; plane 1: the top half set.
        for (unsigned y = 0; y < 256; y++)
            for (unsigned b = 0; b < row_bytes; b++) {
                s.ram[plane0 + y * row_bytes + b] = uint8_t(b == y % row_bytes ? 0xff : 0x80);
                s.ram[plane1 + y * row_bytes + b] = y < 128 ? 0xff : 0x00;
            }
        s.move(0x100, c.con0);
        s.move(0x08e, 0x2c81);
        s.move(0x090, 0x2cc1);
        s.move(0x092, c.ddfstrt);
        s.move(0x094, c.ddfstop);
        s.move(0x108, 0);
        s.move(0x10a, 0);
        s.move(0x180, 0x000), s.move(0x182, 0xf00), s.move(0x184, 0x0f0), s.move(0x186, 0x00f);
        s.plane_pointer(0, plane0);
        s.plane_pointer(1, plane1);
        s.end();
        ChipDisplay d(ChipDisplay::Chips::ecs, true, s.ram.data(), uint32_t(s.ram.size()));
        start(d, s);
        d.end_frame();
        d.end_frame();
        ASSERT_TRUE(d.picture_complete());
        Picture p = d.picture();
        ASSERT_EQ(p.width, c.width);
        ASSERT_EQ(p.height, 256u);
        unsigned faults = 0;
        for (unsigned y = 0; y < 256; y++)
            for (unsigned x = 0; x < c.width; x++) {
                unsigned b = x / 8;
                bool p0 = b == y % row_bytes ? true : x % 8 == 0, p1 = y < 128;
                unsigned want = p1 ? (p0 ? 0x0000ff : 0x00ff00) : (p0 ? 0xff0000 : 0);
                faults += colour_at(p, x, y) != want;
            }
        EXPECT_EQ(faults, 0u) << c.width;
    }
}

TEST(ChipDisplay, WaitsPastLine255UseTheLowEightBits) {
    Screen s;
    s.move(0x100, 0x0200);
    s.move(0x08e, 0x2c81);
    s.move(0x090, 0x2cc1);   // to line 300
    s.move(0x180, 0x111);
    s.wait(255, 0xde);       // the end of line 255
    s.wait(16, 0x00);        // then line 272, not at once
    s.move(0x180, 0xfff);
    s.end();
    ChipDisplay d(ChipDisplay::Chips::ecs, true, s.ram.data(), uint32_t(s.ram.size()));
    start(d, s);
    d.end_frame();
    d.end_frame();
    Picture p = d.picture();
    ASSERT_EQ(p.height, 256u);
    EXPECT_EQ(colour_at(p, 10, 272 - 0x2c - 1), 0x111111u);
    EXPECT_EQ(colour_at(p, 10, 272 - 0x2c + 1), 0xffffffu);
    EXPECT_EQ(colour_at(p, 10, 255 - 0x2c), 0x111111u);
}

// The plane pointers are the DMA's running pointers: a write to one half keeps the other half
// as the fetch left it, and a write during a line's fetch reaches that line only when it comes
// before the plane's slot in the first fetch block (hires plane 1: the fourth clock).
TEST(ChipDisplay, PointerWritesTakeEffectAtThePlanesFetchSlot) {
    struct Case { unsigned clock, first_white; };
    const Case cases[] = {{0x3c + 1, 100}, {0x3c + 2, 100}, {0x3c + 4, 101}, {0x3c - 20, 100}};
    for (const Case& c : cases) {
        Screen s;
        for (uint32_t a = 0x30000; a < 0x40000; a++) s.ram[a] = 0xff;
        s.move(0x100, 0x9200);
        s.move(0x08e, 0x2c81);
        s.move(0x090, 0x2cc1);
        s.move(0x092, 0x3c);
        s.move(0x094, 0xd4);
        s.move(0x108, 0);
        s.move(0x180, 0x000), s.move(0x182, 0xfff);
        s.plane_pointer(0, 0x10000);
        s.end();
        ChipDisplay d(ChipDisplay::Chips::ecs, true, s.ram.data(), uint32_t(s.ram.size()));
        start(d, s);
        d.end_frame();
        // Only the high half changes: the fetch goes on at the same offset in the white area.
        d.write(0x0e0, 0x0003, (100 * 227 + c.clock + 0.5) / (313.0 * 227));
        d.end_frame();
        Picture p = d.picture();
        ASSERT_EQ(p.width, 640u);
        for (unsigned line = 98; line < 103; line++)
            EXPECT_EQ(colour_at(p, 300, line - 0x2c), line >= c.first_white ? 0xffffffu : 0u)
                << "write at clock " << c.clock << ", line " << line;
    }
}

// ECS super-hires: a pair of pixels addresses one colour register (the left pixel the low two
// bits), whose guns' high two bits colour the left pixel and low two bits the right one; and
// the fetch starts on the 2-clock step of DDFSTRT.
TEST(ChipDisplay, EcsSuperHiresPairsShareAColourRegister) {
    Screen s;
    for (uint32_t a = 0x10000; a < 0x20000; a++) s.ram[a] = 0x55;   // pixels 0, 1, 0, 1, ...
    s.move(0x100, 0x2241);
    s.move(0x08e, 0x2c81);
    s.move(0x090, 0x2cc1);
    s.move(0x092, 0x3e);
    s.move(0x094, 0xd6);
    s.move(0x108, 0), s.move(0x10a, 0);
    for (unsigned r = 0; r < 16; r++) s.move(uint16_t(0x180 + 2 * r), 0);
    s.move(0x188, 0x06c);   // register 4: left 0, right 1
    s.plane_pointer(0, 0x10000);
    s.plane_pointer(1, 0x30000);
    s.end();
    ChipDisplay d(ChipDisplay::Chips::ecs, true, s.ram.data(), uint32_t(s.ram.size()));
    start(d, s);
    d.end_frame();
    d.end_frame();
    Picture p = d.picture();
    ASSERT_EQ(p.width, 1280u);
    EXPECT_EQ(colour_at(p, 100, 50), 0x0055ffu);
    EXPECT_EQ(colour_at(p, 101, 50), 0x00aa00u);
    EXPECT_EQ(colour_at(p, 102, 50), 0x0055ffu);
}

TEST(ChipDisplay, AgaColourHalvesAndBanks) {
    Screen s;
    ChipDisplay d(ChipDisplay::Chips::aga, true, s.ram.data(), uint32_t(s.ram.size()));
    d.write(0x106, 0x0000, 0);
    d.write(0x182, 0x0abc, 0);             // LOCT clear: both halves
    d.write(0x106, 0x0200, 0);
    d.write(0x184, 0x0abc, 0);
    d.write(0x106, 0x0000, 0);
    d.write(0x184, 0x0123, 0);             // high halves 1,2,3 ...
    d.write(0x106, 0x0200, 0);
    d.write(0x184, 0x0456, 0);             // ... low halves 4,5,6
    d.write(0x106, 0xe000, 0);             // bank 7: colour 224 + 1
    d.write(0x182, 0x0f0f, 0);
    d.write(0x106, 0x0000, 0);
    // Colour 1 on a 1-plane screen shows the first, then bank 7's colour 225 with BPLCON4's xor.
    s.move(0x100, 0x1201);
    s.move(0x08e, 0x2c81), s.move(0x090, 0x2cc1), s.move(0x092, 0x38), s.move(0x094, 0xd0);
    s.plane_pointer(0, 0x10000);
    s.end();
    for (unsigned i = 0; i < 40 * 256; i++) s.ram[0x10000 + i] = 0xff;
    start(d, s);
    d.end_frame();
    d.end_frame();
    Picture p = d.picture();
    EXPECT_EQ(colour_at(p, 5, 5), 0xaabbccu);
    d.write(0x10c, 0xe000, 0.5);
    d.end_frame();
    d.end_frame();
    EXPECT_EQ(colour_at(d.picture(), 5, 5), 0xff00ffu);
    // Colour 2 was set in halves.
    d.write(0x10c, 0x0300, 0.5);   // 1 ^ 3 = 2
    d.end_frame();
    d.end_frame();
    EXPECT_EQ(colour_at(d.picture(), 5, 5), 0x142536u);
}

TEST(ChipDisplay, InterlaceAlternatesLongAndShortFrames) {
    Screen s;
    ChipDisplay d(ChipDisplay::Chips::ecs, true, s.ram.data(), uint32_t(s.ram.size()));
    EXPECT_TRUE(d.long_frame());
    d.end_frame();
    EXPECT_TRUE(d.long_frame());     // not interlaced: stays
    d.write(0x100, 0x0204, 0);
    bool was = d.long_frame();
    d.end_frame();
    EXPECT_NE(d.long_frame(), was);
    d.end_frame();
    EXPECT_EQ(d.long_frame(), was);
    d.write(0x100, 0x0200, 0);
    d.write(0x02a, 0x0000, 0);
    EXPECT_FALSE(d.long_frame());
    d.write(0x02a, 0x8000, 0);
    EXPECT_TRUE(d.long_frame());
}

TEST(ChipDisplay, PictureWithoutDmaIsColourZero) {
    Screen s;
    ChipDisplay d(ChipDisplay::Chips::ocs, true, s.ram.data(), uint32_t(s.ram.size()));
    s.move(0x100, 0x1200), s.move(0x08e, 0x2c81), s.move(0x090, 0x2cc1), s.move(0x092, 0x38), s.move(0x094, 0xd0);
    s.move(0x180, 0x000), s.move(0x182, 0xfff);
    s.plane_pointer(0, 0x20000);
    s.end();
    for (unsigned i = 0; i < 40 * 256; i++) s.ram[0x20000 + i] = 0xff;   // all colour 1
    start(d, s);
    d.end_frame();
    d.end_frame();
    EXPECT_EQ(colour_at(d.picture(), 100, 100), 0xffffffu);
    d.write_dmacon(0x0100, 0x02c0, 0.5);   // bitplane DMA off: blank
    d.end_frame();
    d.end_frame();
    EXPECT_EQ(colour_at(d.picture(), 100, 100), 0u);
}

TEST(PngWriter, ChecksumsAndStoredBlocks) {
    const uint8_t iend[] = {'I', 'E', 'N', 'D'};
    EXPECT_EQ(crc32_of(iend, 4), 0xae426082u);
    const char* text = "Wikipedia";
    EXPECT_EQ(adler32_of(reinterpret_cast<const uint8_t*>(text), 9), 0x11e60398u);
    // A picture over 64 KB of rows needs more than one stored block.
    unsigned w = 200, h = 120;
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 0x5a);
    std::vector<uint8_t> png = png_encode(w, h, rgb);
    ASSERT_GT(png.size(), rgb.size());
    EXPECT_EQ(png[0], 0x89);
    EXPECT_EQ(std::vector<uint8_t>(png.end() - 12, png.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82}));
}
