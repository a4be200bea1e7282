// The accelerators' 53C9x DMA engines as a driver reaches them through the machine's bus: each
// takes its address its own way, and none has room for address bit 0 (the CyberStorms carry
// the direction in it, the Blizzards count words), so a read meant for an odd address lands
// at the even one below it.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "board/machine.h"
#include "host/options.h"
#include "scsi/esp_boards.h"

using namespace ruze;

namespace {

// Performs the same one-block disk read through each board's DMA engine and checks exactly which
// bytes of memory change. EspBoardPort builds a machine with a scratch disk and reaches the board
// through bus reads and writes, while the Engine table supplies the one step that differs, writing
// the address. That step comes after the target has entered its data phase and before the command
// that starts the transfer.
constexpr uint32_t buffer = 0x08100000;   // board RAM

struct EspBoardPort {
    std::unique_ptr<Machine> m;
    uint32_t base = 0, chip = 0;
    std::string disk;

    // Leaves base at 0 if no matching board is found; the test asserts on that before it touches a
    // register.
    EspBoardPort(const std::string& board, EspBoardKind kind) {
        char tmpl[] = "/tmp/ruze-esp-XXXXXX";
        disk = std::string(mkdtemp(tmpl)) + "/d";
        FILE* f = fopen(disk.c_str(), "wb");
        std::vector<uint8_t> b(512);
        // Each block is filled with its own number, so the data shows which block was read.
        for (unsigned n = 0; n < 16; n++) {
            b.assign(512, uint8_t(n));
            fwrite(b.data(), 1, b.size(), f);
        }
        fclose(f);
        RunOptions o;
        std::string why = parse_options({"-kernel", "k", "-machine", "a4000", "-scsi-board", board, "-drive",
                                         "if=scsi,id=0,file=" + disk}, o);
        EXPECT_EQ(why, "");
        m = std::make_unique<Machine>(o.machine);
        EXPECT_EQ(m->attach_drives(), "");
        for (auto& z : m->zorro())
            if (z->rom().manufacturer == 0x2140) base = z->address();
        chip = base + EspScsiBoard::layout(kind).chip;
    }
    // Cuts the trailing "/d" off the disk path to remove the whole temporary directory; the 2 must
    // match that suffix.
    ~EspBoardPort() { (void)!system(("rm -rf " + disk.substr(0, disk.size() - 2)).c_str()); }
    uint8_t rd(uint32_t at) {
        uint64_t v = 0;
        m->bus.read(at, 1, v);
        return uint8_t(v);
    }
    void wr(uint32_t at, uint8_t v) { m->bus.write(at, 1, v); }
    // Chip registers are four bytes apart: register 5 is at chip + 20.
    uint8_t reg(unsigned n) { return rd(chip + 4 * n); }
    void reg(unsigned n, uint8_t v) { wr(chip + 4 * n, v); }
    // Virtual time until the chip interrupts; its interrupt register.
    int wait_int() {
        // Each step is 1 microsecond of virtual time, so the wait gives up after 0.1 s and returns
        // -1.
        for (int i = 0; i < 100000 && !(reg(4) & 0x80); i++) {
            m->timeline.advance(1'000'000);
            m->timeline.run_due();
        }
        return reg(4) & 0x80 ? reg(5) : -1;
    }
};

struct Engine {
    const char* board;
    EspBoardKind kind;
    std::function<void(EspBoardPort&, uint32_t addr)> program_read;
};

// Writes v with its most significant byte first. A step of 0 sends all four bytes to one address.
void bytes(EspBoardPort& p, uint32_t first, unsigned step, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) p.wr(first + i * step, uint8_t(v >> (24 - 8 * i)));
}

TEST(EspBoards, OddAddressReadLandsOnTheEvenOneBelow) {
    const Engine engines[] = {
        {"cyberstorm", EspBoardKind::cyberstorm,
         [](EspBoardPort& p, uint32_t a) {
             bytes(p, p.base + 0xf800, 2, a & ~1u);   // bit 0 is the direction: clear, into memory
             p.wr(p.base + 0xfc02, 0x00);
         }},
        {"cyberstorm2", EspBoardKind::cyberstorm2, [](EspBoardPort& p, uint32_t a) { bytes(p, p.base + 0x1ff83, 4, a & ~1u); }},
        {"blizzard2060", EspBoardKind::blizzard2060,
         [](EspBoardPort& p, uint32_t a) {
             // Shifting drops bit 0: 0x08100001 becomes word 0x04080000, the same as for
             // 0x08100000.
             uint32_t w = a >> 1;
             for (unsigned i = 0; i < 4; i++) p.wr(p.base + 0x1fffc - 4 * i, uint8_t(w >> (8 * i)));
         }},
        {"blizzard1230", EspBoardKind::blizzard1230,
         [](EspBoardPort& p, uint32_t a) {
             uint32_t w = a >> 1;
             p.wr(p.base + 0x18000, uint8_t(w >> 24));
             bytes(p, p.base + 0x10000, 0, w);
         }},
    };
    for (const Engine& e : engines) {
        SCOPED_TRACE(e.board);
        EspBoardPort p(e.board, e.kind);
        ASSERT_NE(p.base, 0u);
        // Fills 8 bytes beyond the block as well, so that an overrun shows.
        for (unsigned i = 0; i < 520; i++) p.wr(buffer + i, 0xee);
        p.reg(8, 0x17);
        p.reg(4, 0);
        p.reg(5, 10);
        // An identify message, then a ten-byte READ for one block at block 5.
        for (uint8_t b : {0x80, 0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}) p.reg(2, b);
        p.reg(3, 0x42);
        ASSERT_EQ(p.wait_int(), 0x18);
        ASSERT_EQ(p.reg(4) & 7, 1);   // DATA IN
        // The count goes in low byte first: 0x0200 is 512.
        p.reg(0, 0x00);
        p.reg(1, 0x02);
        e.program_read(p, buffer + 1);
        p.reg(3, 0x90);
        EXPECT_EQ(p.wait_int(), 0x10);
        EXPECT_EQ(p.rd(buffer), 5) << "the piece starts at the even address";
        EXPECT_EQ(p.rd(buffer + 511), 5);
        // A transfer that honoured the odd address would put its last byte here and leave the
        // first buffer byte at 0xee.
        EXPECT_EQ(p.rd(buffer + 512), 0xee) << "nothing past the 512 bytes";
    }
}

} // namespace
