// The 53C710 boards as a driver reaches them through the machine's bus: the registers at
// base + (r ^ 3) and the four-byte ones as words, a program fetched from board RAM whose memory
// moves reach the chip's own registers at their physical address, a SCSI read into RAM, and
// the interrupt on INT2.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include "board/machine.h"
#include "host/options.h"
#include "zorro/ncr710_boards.h"

using namespace ruze;

namespace {

constexpr uint32_t code = 0x08100000, buffer = 0x08110000, table = 0x08120000;   // board RAM

struct Ncr710Port {
    std::unique_ptr<Machine> m;
    uint32_t base = 0;
    std::string dir;

    Ncr710Port(const std::string& machine, const std::string& board, uint16_t manufacturer, uint32_t chip) {
        char tmpl[] = "/tmp/ruze-ncr710-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string disk = dir + "/d";
        FILE* f = fopen(disk.c_str(), "wb");
        std::vector<uint8_t> b(512);
        for (unsigned n = 0; n < 16; n++) {
            b.assign(512, uint8_t(0x30 + n));
            fwrite(b.data(), 1, b.size(), f);
        }
        fclose(f);
        RunOptions o;
        std::vector<std::string> args = {"-kernel", "k", "-machine", machine, "-drive", "if=scsi,id=2,file=" + disk};
        if (!board.empty()) args.insert(args.end(), {"-scsi-board", board});
        EXPECT_EQ(parse_options(args, o), "");
        m = std::make_unique<Machine>(o.machine);
        EXPECT_EQ(m->attach_drives(), "");
        base = chip;
        for (auto& z : m->zorro())
            if (manufacturer && z->rom().manufacturer == manufacturer) base = z->address() + chip;
    }
    ~Ncr710Port() { (void)!system(("rm -rf " + dir).c_str()); }
    uint8_t reg(unsigned r) {
        uint64_t v = 0;
        m->bus.read(base + (r ^ 3), 1, v);
        return uint8_t(v);
    }
    void reg(unsigned r, uint8_t v) { m->bus.write(base + (r ^ 3), 1, v); }
    uint32_t word(uint32_t at) {
        uint64_t v = 0;
        m->bus.read(at, 4, v);
        return uint32_t(v);
    }
    void word(uint32_t at, uint32_t v) { m->bus.write(at, 4, v); }
    void load(uint32_t at, std::vector<uint32_t> w) {
        for (uint32_t v : w) word(at, v), at += 4;
    }
    bool settle() {
        for (int i = 0; i < 100000 && !(reg(0x21) & 0x03); i++) {
            m->timeline.advance(1'000'000);
            m->timeline.run_due();
        }
        return reg(0x21) & 0x03;
    }
};

struct Source { const char* name; std::string machine, board; uint16_t manufacturer; uint32_t chip; };

const Source sources[] = {
    {"a4000t built in", "a4000t", "", 0, Ncr710Board::a4000t_base},
    {"a4091", "a4000", "a4091", 0x0202, Ncr710Board::a4091_chip},
    {"warpengine", "a4000", "warpengine", 0x089b, Ncr710Board::warpengine_chip},
    {"blizzard603e", "a4000", "blizzard603e", 0, Ncr710Board::blizzard603e_base},
};

TEST(Ncr710Boards, RegistersProgramAndInterruptOfEachSource) {
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        Ncr710Port p(s.machine, s.board, s.manufacturer, s.chip);
        EXPECT_EQ(p.reg(0x22) & 0xf0, 0x20) << "CTEST8 revision at base + (0x22 ^ 3)";
        EXPECT_EQ(p.reg(0x0c), 0x80) << "DSTAT";
        p.reg(0x39, 0x3d);   // DIEN
        p.word(p.base + 0x34, 0xcafe0001);
        EXPECT_EQ(p.reg(0x34), 0x01) << "SCRATCH as a word at +0x34, SCRATCH0 its low byte";
        // DEADBEEF into SCRATCH through the chip's own window, SCRATCH out to RAM, INT.
        p.word(buffer, 0xdeadbeef);
        p.load(code, {0xc0000004, buffer, p.base + 0x34, 0xc0000004, p.base + 0x34, buffer + 4, 0x98080000, 0x04000000});
        p.word(p.base + 0x2c, code);
        ASSERT_TRUE(p.settle());
        EXPECT_EQ(p.reg(0x21) & 0x03, 0x01);
        p.m->paula().write_intreq(int_ports);   // a held INT2 keeps PORTS requested
        EXPECT_TRUE(p.m->paula().intreqr() & int_ports) << "INT2 asserted";
        EXPECT_EQ(p.word(p.base + 0x30), 0x04000000u) << "DSPS";
        EXPECT_EQ(p.word(buffer + 4), 0xdeadbeefu);
        EXPECT_EQ(p.reg(0x0c), 0x84);
        p.m->paula().write_intreq(int_ports);
        EXPECT_FALSE(p.m->paula().intreqr() & int_ports) << "released with the chip's interrupt";
    }
}

TEST(Ncr710Boards, ReadIntoBoardRam) {
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        Ncr710Port p(s.machine, s.board, s.manufacturer, s.chip);
        // SELECT ATN id 2 FROM the table, IDENTIFY, READ(10) block 5, 512 bytes in, status, message.
        p.load(table, {0x00040000, 0, 1, table + 0x40, 10, table + 0x41, 512, buffer, 1, table + 0x50, 1, table + 0x51});
        p.load(table + 0x40, {0x80280000, 0x00000500, 0x00010000, 0, 0xffff0000});
        p.word(p.base + 0x10, table);
        p.load(code, {0x43000000, code + 0x48, 0x1e000000, 8, 0x1a000000, 16, 0x19000000, 24, 0x1b000000, 32,
                      0x1f000000, 40, 0x60000040, 0, 0x48000000, 0, 0x98080000, 0x77, 0x98080000, 0xbad});
        p.word(p.base + 0x2c, code);
        ASSERT_TRUE(p.settle());
        EXPECT_EQ(p.word(p.base + 0x30), 0x77u);
        EXPECT_EQ(p.word(table + 0x50) >> 16, 0x0000u) << "GOOD, COMMAND COMPLETE";
        EXPECT_EQ(p.word(buffer + 100), 0x35353535u);
    }
}

TEST(Ncr710Boards, BlizzardSetsTheBootScsiWordAndStandsAlone) {
    RunOptions o;
    EXPECT_EQ(parse_options({"-kernel", "k", "-machine", "a1200", "-scsi-board", "blizzard603e"}, o), "");
    EXPECT_TRUE(o.machine.board_scsi);
    RunOptions two;
    std::string why = parse_options({"-kernel", "k", "-scsi-board", "blizzard603e", "-scsi-board", "blizzard603e"}, two);
    EXPECT_NE(why.find("one blizzard603e only"), std::string::npos) << why;
    RunOptions bad;
    why = parse_options({"-kernel", "k", "-scsi-board", "a4092"}, bad);
    EXPECT_NE(why.find("a4091, warpengine, blizzard603e or cyberstormppc"), std::string::npos) << why;
}

// The CyberStorm PPC's 53C770: its Zorro id, the 53C8xx registers with their lanes swapped
// (halfwords at o ^ 2), the byte registers of a word read one by one, the SCRIPTS RAM at
// +0x1000 for the host and for the chip, and the one-board-at-0xf40000 rule.
TEST(Ncr710Boards, CyberStormPpc) {
    Ncr710Port p("a4000", "cyberstormppc", 0, Ncr710Board::cyberstormppc_base);
    bool announced = false;
    for (auto& z : p.m->zorro())
        announced |= z->rom().manufacturer == 0x2140 && z->rom().product == 0x64;
    EXPECT_TRUE(announced) << "Zorro id 0x21406400";
    RunOptions a1200;
    EXPECT_EQ(parse_options({"-kernel", "k", "-machine", "a1200", "-scsi-board", "cyberstormppc"}, a1200), "");
    EXPECT_FALSE(a1200.machine.board_scsi) << "found by its Zorro id, not by the boot information";
    const uint32_t b = p.base;
    EXPECT_EQ(p.reg(0x0c), 0x80) << "DSTAT at 0x0f";
    // The register-cache test: all ones into the word of DSTAT and SSTAT0-2 does not read back.
    p.word(b + 0x0c, 0xffffffff);
    EXPECT_NE(p.word(b + 0x0c), 0xffffffffu);
    EXPECT_EQ(p.word(b + 0x0c), 0x00000080u) << "SSTAT2, SSTAT1, SSTAT0, DSTAT";
    // SIEN as one halfword at 0x42: its high byte is SIEN1.
    p.m->bus.write(b + 0x42, 2, 0x058f);
    EXPECT_EQ(p.reg(0x40), 0x8f);
    EXPECT_EQ(p.reg(0x41), 0x05);
    p.word(b + 0x34, 0x12345678);
    EXPECT_EQ(p.reg(0x34), 0x78) << "SCRATCHA a whole word";
    // A program in the on-chip RAM: RST through SCNTL1 from the program, then INT.
    const uint32_t ram = b + Ncr710Board::onchip_ram;
    p.load(ram, {0x78010800, 0, 0x78010000, 0, 0x98080000, 0x0001});
    EXPECT_EQ(p.word(ram + 4 * 4), 0x98080000u) << "the host reads the RAM back";
    p.reg(0x39, 0x7d);   // DIEN
    p.word(b + 0x2c, ram);
    for (int i = 0; i < 1000 && !(p.reg(0x14) & 0x03); i++) {
        p.m->timeline.advance(1'000'000);
        p.m->timeline.run_due();
    }
    EXPECT_EQ(p.reg(0x14) & 0x03, 0x02) << "halted by the reset it made: SIP";
    uint64_t sist = 0;
    p.m->bus.read(b + 0x40, 2, sist);
    EXPECT_EQ(sist, 0x0002u) << "SIST as one halfword at 0x40";
    EXPECT_EQ(p.word(b + 0x2c), ram + 8) << "stopped past the SCNTL1 write";
    // Outside the registers and the RAM the board reads all ones.
    EXPECT_EQ(p.word(b + 0x800), 0xffffffffu);

    for (auto pair : {std::pair{"blizzard603e", "cyberstormppc"}, std::pair{"cyberstormppc", "blizzard603e"}}) {
        RunOptions o;
        std::string why = parse_options({"-kernel", "k", "-scsi-board", pair.first, "-scsi-board", pair.second}, o);
        EXPECT_NE(why.find("both have their chip at 0xf40000"), std::string::npos) << why;
    }
    ScsiDriveConfig d;
    EXPECT_EQ(parse_scsi_drive("if=scsi,id=3,media=cdrom,fault=hold-bus", d), "");
    EXPECT_TRUE(d.target.hold_bus);
    RunOptions two;
    std::string why = parse_options({"-kernel", "k", "-scsi-board", "cyberstormppc", "-scsi-board", "cyberstormppc"}, two);
    EXPECT_NE(why.find("one cyberstormppc only"), std::string::npos) << why;
}

} // namespace
