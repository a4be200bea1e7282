// The IDE interfaces and the ATA disk behind them, driven through the machine's bus as the
// kernel drives them: the Gayle A4000 and A1200 decodes and interrupt paths, the doubler,
// the Zorro boards, the drive's commands, data phases, reset, errors and injected faults.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "board/machine.h"
#include "host/options.h"
#include "ide_test_port.h"

using namespace ruze;

namespace {

// A scratch folder for the images of one test, removed with it.
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/ruze-ide-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { (void)!system(("rm -rf " + dir).c_str()); }
    // An image whose sector n starts with n (big-endian, 8 bytes) and holds n + i after it.
    std::string image(const std::string& name, uint64_t sectors) {
        std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        std::vector<uint8_t> s(512);
        for (uint64_t n = 0; n < sectors; n++) {
            fill(s.data(), n);
            fwrite(s.data(), 1, 512, f);
        }
        fclose(f);
        return path;
    }
    static void fill(uint8_t* s, uint64_t n) {
        for (int i = 0; i < 8; i++) s[i] = uint8_t(n >> (56 - 8 * i));
        for (int i = 8; i < 512; i++) s[i] = uint8_t(n + i);
    }
};

std::vector<uint8_t> file_sector(const std::string& path, uint64_t n) {
    std::vector<uint8_t> s(512);
    FILE* f = fopen(path.c_str(), "rb");
    fseeko(f, off_t(n * 512), SEEK_SET);
    EXPECT_EQ(fread(s.data(), 1, 512, f), 512u);
    fclose(f);
    return s;
}


std::unique_ptr<Machine> machine(const std::string& preset, std::vector<IdeDriveConfig> drives, bool doubler = false,
                                 const std::string& log = "") {
    MachineConfig c;
    machine_preset(preset, c);
    c.ide_doubler = doubler;
    c.ide_drives = std::move(drives);
    c.disk_log = log;
    auto m = std::make_unique<Machine>(c);
    std::string e = m->attach_drives();
    EXPECT_EQ(e, "");
    m->paula().write_intena(0xc008);   // master and PORTS on
    return m;
}

IdeDriveConfig drive(const std::string& file, unsigned unit = 0, unsigned channel = 0,
                     IdeDriveConfig::Interface where = IdeDriveConfig::Interface::gayle) {
    IdeDriveConfig d;
    d.file = file;
    d.unit = unit;
    d.channel = channel;
    d.where = where;
    return d;
}

bool ports_pending(Machine& m) { return m.paula().intreqr() & 0x0008; }

std::vector<uint16_t> identify(Port& p, unsigned unit) {
    p.out(Port::select, uint8_t(0xa0 | unit << 4));
    p.out(Port::status, 0xec);
    p.wait();
    if (p.control) EXPECT_EQ(p.alt() & 0x89, 0x08);
    std::vector<uint8_t> b = p.read_block();
    std::vector<uint16_t> w(256);
    for (unsigned i = 0; i < 256; i++) w[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);   // ATA words are little-endian
    return w;
}

std::string ata_string(const std::vector<uint16_t>& w, unsigned first, unsigned words) {
    std::string s;
    for (unsigned i = 0; i < words; i++) {
        s += char(w[first + i] >> 8);
        s += char(w[first + i] & 0xff);
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

} // namespace

TEST(Ide, A4000IdentifyByteLanesAndInterrupt) {
    Scratch s;
    auto m = machine("a4000", {drive(s.image("a.img", 20000))});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.ctl(0x08);
    EXPECT_EQ(p.in(Port::status), 0x50);
    EXPECT_EQ(p.alt(), 0x50);
    p.out(Port::select, 0xa0);
    EXPECT_EQ(p.in(Port::select), 0xa0);
    p.out(Port::status, 0xec);
    EXPECT_EQ(p.alt() & 0x80, 0x80);            // busy at once
    p.wait();
    EXPECT_EQ(p.alt(), 0x58);
    EXPECT_EQ(p.in(0x1000) & 0x80, 0x80);       // 0xdd3020 follows INTRQ
    EXPECT_TRUE(ports_pending(*m));
    EXPECT_EQ(p.in(Port::status), 0x58);        // reading the status drops INTRQ
    EXPECT_EQ(p.in(0x1000) & 0x80, 0);
    m->paula().write_intreq(0x0008);
    EXPECT_FALSE(ports_pending(*m));
    // The first word in memory: the drive's low byte first, as the kernel's unswapped reads see it.
    uint16_t w0 = p.word();
    EXPECT_EQ(w0, 0x4000);                      // ATA word 0 = 0x0040 (fixed disk)
    std::vector<uint8_t> rest = p.read_block();  // the remaining 255 words and nothing more
    EXPECT_EQ(p.alt(), 0x50);
    std::vector<uint16_t> w(256);
    w[0] = 0x0040;
    for (unsigned i = 1; i < 256; i++) w[i] = uint16_t(rest[2 * (i - 1)] | rest[2 * (i - 1) + 1] << 8);
    EXPECT_EQ(ata_string(w, 27, 20), "RUZE ATA DISK");
    EXPECT_EQ(w[1], 19u);                       // 20000 / (16 * 63)
    EXPECT_EQ(w[3], 16u);
    EXPECT_EQ(w[6], 63u);
    EXPECT_EQ(w[60] | w[61] << 16, 20000u);
    EXPECT_EQ(w[49] & 0x0200, 0x0200);
    EXPECT_EQ(w[83] & 0x0400, 0);               // a small disk: no 48-bit addressing
    EXPECT_EQ(w[48], 0u);
    uint8_t sum = 0;
    for (uint16_t x : w) sum = uint8_t(sum + (x & 0xff) + (x >> 8));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(w[255] & 0xff, 0xa5);
    // A 32-bit access moves two words, the first in the high half.
    p.out(Port::status, 0xec);
    p.wait();
    uint64_t v = 0;
    m->bus.read(0xdd2020, 4, v);
    EXPECT_EQ(uint32_t(v) >> 16, 0x4000u);
    EXPECT_EQ(uint32_t(v) & 0xffff, uint16_t(w[1] << 8 | w[1] >> 8));
}

TEST(Ide, InterruptMaskedByNien) {
    Scratch s;
    auto m = machine("a4000", {drive(s.image("a.img", 100))});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.ctl(0x0a);                                // nIEN
    p.out(Port::select, 0xa0);
    p.out(Port::status, 0xec);
    p.wait();
    EXPECT_EQ(p.in(0x1000) & 0x80, 0);
    EXPECT_FALSE(ports_pending(*m));
    p.ctl(0x08);                                // the pending interrupt shows once enabled
    EXPECT_EQ(p.in(0x1000) & 0x80, 0x80);
    EXPECT_TRUE(ports_pending(*m));
}

TEST(Ide, A1200AckThroughGayle) {
    Scratch s;
    auto m = machine("a1200", {drive(s.image("a.img", 100))});
    Port p{*m, 0xda0000, 0xda101a};
    m->bus.write(0xdaa000, 1, 0x80);            // the kernel's interrupt set-up: IDE only
    p.ctl(0x08);
    p.out(Port::select, 0xa0);
    p.out(Port::status, 0xec);
    p.wait();
    uint64_t irq = 0;
    m->bus.read(0xda9000, 1, irq);
    EXPECT_EQ(irq & 0x80, 0x80);
    EXPECT_TRUE(ports_pending(*m));
    // gayle_ack_a1200: read the drive status, then write 0x7c.
    p.in(Port::status);
    m->bus.write(0xda9000, 1, 0x7c);
    m->bus.read(0xda9000, 1, irq);
    EXPECT_EQ(irq & 0x80, 0);
    m->paula().write_intreq(0x0008);
    EXPECT_FALSE(ports_pending(*m));
    // Without the ack write the bit stays latched although the drive dropped INTRQ.
    p.out(Port::status, 0xec);
    p.wait();
    p.in(Port::status);
    m->bus.read(0xda9000, 1, irq);
    EXPECT_EQ(irq & 0x80, 0x80);
}

TEST(Ide, AbsentDrivesAnswerAsTheProbeExpects) {
    Scratch s;
    // An empty channel: the select register does not keep what was written.
    auto empty = machine("a4000", {});
    Port e{*empty, 0xdd2020, 0xdd303a};
    e.out(Port::select, 0xa0);
    EXPECT_NE(e.in(Port::select), 0xa0);
    e.out(Port::select, 0xb0);
    EXPECT_NE(e.in(Port::select), 0xb0);
    // A master alone: the slave position reads an empty status and never becomes ready.
    auto m = machine("a4000", {drive(s.image("a.img", 100))});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.out(Port::select, 0xb0);
    EXPECT_EQ(p.in(Port::status), 0x00);
    EXPECT_EQ(p.alt(), 0x00);
    p.out(Port::status, 0xec);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x00);
    EXPECT_EQ(p.in(0x1000) & 0x80, 0);
    // A slave alone answers as unit 1 only.
    auto sl = machine("a4000", {drive(s.image("b.img", 100), 1)});
    Port q{*sl, 0xdd2020, 0xdd303a};
    q.out(Port::select, 0xa0);
    EXPECT_EQ(q.in(Port::status), 0x00);
    EXPECT_EQ(identify(q, 1)[0], 0x0040);
}

TEST(Ide, ReadAndWriteSectors28BitChsAndMultiple) {
    Scratch s;
    std::string img = s.image("a.img", 4000);
    auto m = machine("a4000", {drive(img)});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.ctl(0x08);
    std::vector<uint8_t> want(512);
    // Two single-sector blocks, one interrupt each.
    p.lba28(0, 1234, 2, 0x20);
    for (uint64_t n = 1234; n < 1236; n++) {
        p.wait();
        EXPECT_EQ(p.in(Port::status), 0x58);
        Scratch::fill(want.data(), n);
        EXPECT_EQ(p.read_block(), want) << n;
    }
    EXPECT_EQ(p.alt(), 0x50);
    EXPECT_EQ(p.in(0x1000) & 0x80, 0);          // no interrupt after the last block of a read
    // CHS: cylinder 2, head 3, sector 5 of the 16/63 translation = (2*16+3)*63+4.
    p.out(Port::sector, 5);
    p.out(Port::nsect, 1);
    p.out(Port::lcyl, 2);
    p.out(Port::hcyl, 0);
    p.out(Port::select, 0xa3);
    p.out(Port::status, 0x20);
    p.wait();
    Scratch::fill(want.data(), (2 * 16 + 3) * 63 + 4);
    EXPECT_EQ(p.read_block(), want);
    // Multiple mode: READ MULTIPLE is refused until SET MULTIPLE; 3 sectors in blocks of 2.
    p.lba28(0, 10, 3, 0xc4);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x51);
    EXPECT_EQ(p.in(Port::error), 0x04);
    p.out(Port::nsect, 3);                      // not a power of two
    p.out(Port::status, 0xc6);
    p.wait();
    EXPECT_EQ(p.in(Port::status) & 0x01, 0x01);
    p.out(Port::nsect, 2);
    p.out(Port::status, 0xc6);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x50);
    p.lba28(0, 10, 3, 0xc4);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x58);
    std::vector<uint8_t> b = p.read_block(2);
    Scratch::fill(want.data(), 11);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 512, b.end()), want);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x58);
    b = p.read_block(1);                        // the short last block
    Scratch::fill(want.data(), 12);
    EXPECT_EQ(b, want);
    EXPECT_EQ(p.alt(), 0x50);
    // WRITE MULTIPLE: the first block right after DRQ without an interrupt, the last one
    // ends with DRQ dropped and an interrupt.
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
    p.lba28(0, 100, 3, 0xc5);
    p.wait(5 * us);
    EXPECT_EQ(p.alt(), 0x58);
    EXPECT_EQ(p.in(0x1000) & 0x80, 0);
    p.write_block(data.data(), 2);
    EXPECT_EQ(p.alt() & 0x80, 0x80);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x58);
    p.write_block(data.data() + 1024, 1);
    p.wait();
    EXPECT_EQ(p.in(0x1000) & 0x80, 0x80);
    EXPECT_EQ(p.in(Port::status), 0x50);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(file_sector(img, 100 + i), std::vector<uint8_t>(data.begin() + 512 * i, data.begin() + 512 * (i + 1)));
    // Count 0 means 256 sectors; past the end is IDNF and nothing moves.
    p.lba28(0, 3900, 0, 0x20);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x51);
    EXPECT_EQ(p.in(Port::error), 0x10);
    p.lba28(0, 3744, 0, 0x20);                  // exactly to the end
    for (int i = 0; i < 256; i++) {
        p.wait();
        ASSERT_EQ(p.in(Port::status), 0x58) << i;
        p.read_block();
    }
    EXPECT_EQ(p.alt(), 0x50);
}

TEST(Ide, Lba48OnASparseImageAndHobReadback) {
    Scratch s;
    std::string img = s.dir + "/big.img";
    uint64_t sectors = (200ull << 30) / 512;    // 200 GiB, past 28 bits
    fclose(fopen(img.c_str(), "wb"));
    ASSERT_EQ(truncate(img.c_str(), off_t(sectors * 512)), 0);
    auto m = machine("a4000", {drive(img)});
    Port p{*m, 0xdd2020, 0xdd303a};
    std::vector<uint16_t> w = identify(p, 0);
    EXPECT_EQ(w[83] & 0x0400, 0x0400);
    EXPECT_EQ(w[86] & 0x0400, 0x0400);
    EXPECT_EQ(uint64_t(w[100]) | uint64_t(w[101]) << 16 | uint64_t(w[102]) << 32 | uint64_t(w[103]) << 48, sectors);
    EXPECT_EQ(w[60] | w[61] << 16, 0x0fffffff);
    // Write one sector above 128 GiB with WRITE SECTORS EXT, read it back with READ MULTIPLE EXT.
    uint64_t lba = 0x18765432ull;                // above 1 << 28
    std::vector<uint8_t> data(512);
    Scratch::fill(data.data(), lba);
    p.lba48(lba, 1, 0x34);
    p.wait();
    ASSERT_EQ(p.alt(), 0x58);
    p.write_block(data.data());
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x50);
    EXPECT_EQ(file_sector(img, lba), data);
    p.out(Port::nsect, 16);
    p.out(Port::status, 0xc6);
    p.wait();
    p.lba48(lba, 1, 0x29);
    p.wait();
    ASSERT_EQ(p.in(Port::status), 0x58);
    EXPECT_EQ(p.read_block(), data);
    // READ NATIVE MAX EXT: the low bytes, then the high ones through HOB.
    p.out(Port::select, 0xe0);
    p.out(Port::status, 0x27);
    p.wait();
    uint64_t max = sectors - 1;
    EXPECT_EQ(p.in(Port::sector), uint8_t(max));
    EXPECT_EQ(p.in(Port::lcyl), uint8_t(max >> 8));
    EXPECT_EQ(p.in(Port::hcyl), uint8_t(max >> 16));
    p.ctl(0x88);
    EXPECT_EQ(p.in(Port::sector), uint8_t(max >> 24));
    EXPECT_EQ(p.in(Port::lcyl), uint8_t(max >> 32));
    EXPECT_EQ(p.in(Port::hcyl), uint8_t(max >> 40));
    p.out(Port::nsect, 1);                      // a task-file write ends the HOB read-back
    EXPECT_EQ(p.in(Port::nsect), 1);
    // The EXT commands on a drive without 48-bit addressing are aborted.
    auto small = machine("a4000", {drive(s.image("s.img", 64))});
    Port q{*small, 0xdd2020, 0xdd303a};
    q.lba48(0, 1, 0x24);
    q.wait();
    EXPECT_EQ(q.in(Port::status), 0x51);
    EXPECT_EQ(q.in(Port::error), 0x04);
}

TEST(Ide, ChsOnlyDriveAndInitializeDeviceParameters) {
    Scratch s;
    IdeDriveConfig d = drive(s.image("chs.img", 2000));
    d.drive.lba = false;
    d.drive.cylinders = 100;
    d.drive.heads = 4;
    d.drive.sectors = 5;                        // 2000 sectors
    auto m = machine("a4000", {d});
    Port p{*m, 0xdd2020, 0xdd303a};
    std::vector<uint16_t> w = identify(p, 0);
    EXPECT_EQ(w[49] & 0x0200, 0);
    EXPECT_EQ(w[1], 100);
    EXPECT_EQ(w[3], 4);
    EXPECT_EQ(w[6], 5);
    // An LBA request is refused; CHS past the geometry is IDNF.
    p.lba28(0, 5, 1, 0x20);
    p.wait();
    EXPECT_EQ(p.in(Port::error), 0x04);
    p.out(Port::sector, 6);
    p.out(Port::nsect, 1);
    p.out(Port::select, 0xa0);
    p.out(Port::status, 0x20);
    p.wait();
    EXPECT_EQ(p.in(Port::error), 0x10);
    // INITIALIZE DEVICE PARAMETERS to 2 heads, 10 sectors: the same sector moves.
    p.out(Port::nsect, 10);
    p.out(Port::select, 0xa1);
    p.out(Port::status, 0x91);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x50);
    w = identify(p, 0);
    EXPECT_EQ(w[54], 100);
    EXPECT_EQ(w[55], 2);
    EXPECT_EQ(w[56], 10);
    p.out(Port::sector, 3);                     // cylinder 1, head 1, sector 3 = (1*2+1)*10+2
    p.out(Port::nsect, 1);
    p.out(Port::lcyl, 1);
    p.out(Port::hcyl, 0);
    p.out(Port::select, 0xa1);
    p.out(Port::status, 0x20);
    p.wait();
    ASSERT_EQ(p.in(Port::status), 0x58);
    std::vector<uint8_t> want(512);
    Scratch::fill(want.data(), 32);
    EXPECT_EQ(p.read_block(), want);
    p.out(Port::status, 0x10);                  // RECALIBRATE
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x50);
}

TEST(Ide, SoftResetKeepsBusyThenReportsDiagnostics) {
    Scratch s;
    auto m = machine("a4000", {drive(s.image("a.img", 100)), drive(s.image("b.img", 100), 1)});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.out(Port::select, 0xb0);
    p.ctl(0x0e);                                // SRST | nIEN
    p.wait(10 * us);
    p.ctl(0x0a);
    EXPECT_EQ(p.alt() & 0x80, 0x80);
    p.wait(1000 * us);
    EXPECT_EQ(p.alt() & 0x80, 0x80);            // busy for a while
    p.wait(50000 * us);
    EXPECT_EQ(p.in(Port::status), 0x50);
    EXPECT_EQ(p.in(Port::error), 0x01);
    EXPECT_EQ(p.in(Port::nsect), 1);
    EXPECT_EQ(p.in(Port::sector), 1);
    EXPECT_EQ(p.in(0x1000) & 0x80, 0);          // no interrupt after a reset
    p.out(Port::select, 0xa0);
    EXPECT_EQ(p.in(Port::status), 0x50);
    EXPECT_EQ(p.in(Port::error), 0x01);
}

TEST(Ide, CommandTable) {
    Scratch s;
    IdeDriveConfig rem = drive(s.image("a.img", 100));
    rem.drive.removable = true;
    auto m = machine("a4000", {rem, drive(s.image("b.img", 100), 1)});
    Port p{*m, 0xdd2020, 0xdd303a};
    struct Case { unsigned unit; uint8_t feature, nsect, lcyl, hcyl, cmd, status, error; const char* what; };
    const Case cases[] = {
        {0, 0x03, 0x0c, 0, 0, 0xef, 0x50, 0x00, "SET FEATURES PIO mode 4"},
        {0, 0x03, 0x45, 0, 0, 0xef, 0x51, 0x04, "SET FEATURES UDMA: no DMA here"},
        {0, 0x82, 0, 0, 0, 0xef, 0x50, 0x00, "write cache off"},
        {0, 0x02, 0, 0, 0, 0xef, 0x50, 0x00, "write cache on"},
        {0, 0x42, 0x80, 0, 0, 0xef, 0x50, 0x00, "acoustic"},
        {0, 0x77, 0, 0, 0, 0xef, 0x51, 0x04, "unknown feature"},
        {0, 0, 0, 0, 0, 0xa1, 0x51, 0x04, "IDENTIFY PACKET on a disk"},
        {0, 0, 0, 0, 0, 0xa0, 0x51, 0x04, "PACKET on a disk"},
        {0, 0, 0, 0, 0, 0x08, 0x51, 0x04, "DEVICE RESET on a disk"},
        {0, 0, 0, 0, 0, 0xe7, 0x50, 0x00, "FLUSH CACHE"},
        {0, 0, 0, 0, 0, 0xea, 0x50, 0x00, "FLUSH CACHE EXT"},
        {0, 0, 0, 0, 0, 0xe0, 0x50, 0x00, "STANDBY IMMEDIATE"},
        {0, 0, 0, 0, 0, 0xe1, 0x50, 0x00, "IDLE IMMEDIATE"},
        {0, 0, 0, 0, 0, 0xde, 0x50, 0x00, "DOOR LOCK on removable media"},
        {0, 0, 0, 0, 0, 0xdf, 0x50, 0x00, "DOOR UNLOCK"},
        {1, 0, 0, 0, 0, 0xde, 0x51, 0x04, "DOOR LOCK on a fixed disk"},
        {0, 0, 0, 0, 0, 0xf0, 0x51, 0x04, "NEST enable on another model"},
        {0, 0xd8, 0, 0x4f, 0xc2, 0xb0, 0x50, 0x00, "SMART ENABLE"},
        {0, 0xda, 0, 0x4f, 0xc2, 0xb0, 0x50, 0x00, "SMART RETURN STATUS"},
        {0, 0xd8, 0, 0x00, 0x00, 0xb0, 0x51, 0x04, "SMART without its key"},
        {0, 0, 0, 0, 0, 0xf8, 0x50, 0x00, "READ NATIVE MAX"},
        {0, 0, 0, 0, 0, 0x27, 0x51, 0x04, "READ NATIVE MAX EXT without 48-bit"},
        {0, 0, 0, 0, 0, 0x55, 0x51, 0x04, "unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        p.out(Port::error, c.feature);
        p.out(Port::nsect, c.nsect);
        p.out(Port::lcyl, c.lcyl);
        p.out(Port::hcyl, c.hcyl);
        p.out(Port::select, uint8_t(0xe0 | c.unit << 4));
        p.out(Port::status, c.cmd);
        p.wait();
        EXPECT_EQ(p.in(0x1000) & 0x80, 0x80);   // every one ends with an interrupt
        EXPECT_EQ(p.in(Port::status), c.status);
        EXPECT_EQ(p.in(Port::error), c.error);
    }
    auto* d = static_cast<AtaDevice*>(m->gayle_ide()->channel(0).device(0));
    EXPECT_TRUE(d->write_cache());
    EXPECT_FALSE(d->door_locked());
    EXPECT_EQ(identify(p, 0)[94] & 0xff, 0x80);
    // READ NATIVE MAX: the last sector in the LBA registers.
    p.out(Port::select, 0xe0);
    p.out(Port::status, 0xf8);
    p.wait();
    EXPECT_EQ(p.in(Port::sector), 99);
    EXPECT_EQ(p.in(Port::select) & 0x0f, 0);
    // SMART READ DATA: a 512-byte block whose bytes sum to 0.
    p.out(Port::error, 0xd0);
    p.out(Port::lcyl, 0x4f);
    p.out(Port::hcyl, 0xc2);
    p.out(Port::status, 0xb0);
    p.wait();
    ASSERT_EQ(p.in(Port::status), 0x58);
    std::vector<uint8_t> b = p.read_block();
    uint8_t sum = 0;
    for (uint8_t x : b) sum = uint8_t(sum + x);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(b[0], 0x10);                      // revision, little-endian word
    EXPECT_EQ(b[2], 0x01);                      // the first attribute's id
    EXPECT_EQ(p.alt(), 0x50);
}

TEST(Ide, ReadOnlyImageStaysUntouched) {
    Scratch s;
    std::string img = s.image("a.img", 50);
    IdeDriveConfig d = drive(img);
    d.read_only = true;
    auto m = machine("a4000", {d});
    Port p{*m, 0xdd2020, 0xdd303a};
    std::vector<uint8_t> data(512, 0x5a), before = file_sector(img, 7);
    p.lba28(0, 7, 1, 0x30);
    p.wait();
    p.write_block(data.data());
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x50);
    EXPECT_EQ(file_sector(img, 7), before);
    p.lba28(0, 7, 1, 0x20);
    p.wait();
    EXPECT_EQ(p.read_block(), data);            // the guest still sees what it wrote
}

TEST(Ide, DoublerSecondChannel) {
    Scratch s;
    for (const char* preset : {"a4000", "a1200"}) {
        SCOPED_TRACE(preset);
        auto m = machine(preset, {drive(s.image("a.img", 100)), drive(s.image("c.img", 300), 0, 1)}, true);
        uint32_t base = std::string(preset) == "a4000" ? 0xdd2020 : 0xda0000;
        Port first{*m, base, 0};
        Port second{*m, base + 0x1000, 0};
        if (std::string(preset) == "a1200") m->bus.write(0xdaa000, 1, 0x80);
        EXPECT_EQ(identify(first, 0)[60], 100);
        // The doubler's select register sits where the control register was.
        EXPECT_EQ(identify(second, 0)[60], 300);
        EXPECT_TRUE(ports_pending(*m));
        second.in(Port::status);
        // The kernel's probe of the doubler: 0xffff to its data register, read back.
        m->bus.write(base + 0x1000, 2, 0xffff);
        uint64_t v = 0;
        m->bus.read(base + 0x1000, 2, v);
        EXPECT_EQ(v, 0xffffu);
    }
}

TEST(Ide, ZorroBoardsChannelsAndInterrupts) {
    Scratch s;
    using I = IdeDriveConfig::Interface;
    struct Case { I where; const char* name; uint8_t product; unsigned channels; };
    for (const Case& c : {Case{I::buddha, "buddha", 0x00, 2}, Case{I::catweasel, "catweasel", 0x2a, 3},
                          Case{I::xsurf, "xsurf", 0x17, 2}}) {
        SCOPED_TRACE(c.name);
        MachineConfig cfg;
        machine_preset("a4000", cfg);
        cfg.ide_drives = {drive(s.image("z.img", 100), 0, c.channels - 1, c.where)};
        RunOptions o;
        std::vector<std::string> args = {"-kernel", "k", "-drive",
                                         "file=" + s.dir + "/z.img,if=" + c.name + ",bus=" + std::to_string(c.channels - 1)};
        ASSERT_EQ(parse_options(args, o), "");
        Machine m(o.machine);
        ASSERT_EQ(m.attach_drives(), "");
        m.paula().write_intena(0xc008);
        const ZorroBoard& board = *m.zorro().back();
        EXPECT_EQ(board.rom().manufacturer, 0x1212);
        EXPECT_EQ(board.rom().product, c.product);
        uint32_t a = board.address();
        EXPECT_EQ(a, 0xeb0000u);                // the first free 64 KB behind the preset's boards
        bool xsurf = c.where == I::xsurf;
        uint32_t base = a + (xsurf ? 0xb000 + 0x2000 * (c.channels - 1) : 0x800 + 0x200 * (c.channels - 1));
        uint32_t irq = a + (xsurf ? 0x7e : 0xf00 + 0x40 * (c.channels - 1));
        Port p{m, base, xsurf ? 0 : base + 0x11a};
        if (!xsurf) {
            p.ctl(0x08);
            EXPECT_EQ(p.alt(), 0x50);
        }
        std::vector<uint16_t> w = identify(p, 0);
        EXPECT_EQ(w[60], 100);
        uint64_t v = 0;
        m.bus.read(irq, 1, v);
        EXPECT_EQ(v & 0x80, 0x80);
        // Buddha and Catweasel keep INT2 off until 0 is written to their enable register.
        EXPECT_EQ(ports_pending(m), xsurf);
        if (!xsurf) {
            m.bus.write(a + 0xfc0, 1, 0);
            EXPECT_TRUE(ports_pending(m));
            m.bus.read(a + 0xf00, 1, v);            // channel 0 is empty: not its interrupt
            EXPECT_EQ(v & 0x80, 0);
        }
        if (xsurf) m.bus.write(irq, 1, 0);       // xsurf_ack writes 0: the line still holds
        m.bus.read(irq, 1, v);
        EXPECT_EQ(v & 0x80, 0x80);
        p.in(Port::status);
        m.bus.read(irq, 1, v);
        EXPECT_EQ(v & 0x80, 0);
        m.paula().write_intreq(0x0008);
        EXPECT_FALSE(ports_pending(m));
        // The other channels are empty.
        Port e{m, xsurf ? a + 0xb000 : a + 0x800, 0};
        if (c.channels > 1) {
            e.out(Port::select, 0xa0);
            EXPECT_NE(e.in(Port::select), 0xa0);
        }
    }
}

// Writes that reach a marked sector: the sectors before it land, the drive answers ERR with
// BBK and the sector's address, the marked ones and those after keep the old data, and a
// write beside the range still lands.
TEST(Ide, BadWriteSectorsFailTheWriteAndKeepTheirOldData) {
    Scratch s;
    std::string img = s.image("w.img", 100);
    IdeDriveConfig d = drive(img);
    d.drive.unwritable = {{50, 52}};
    auto m = machine("a4000", {d});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.out(Port::nsect, 4);
    p.out(Port::status, 0xc6);                  // SET MULTIPLE 4
    p.wait();
    ASSERT_EQ(p.in(Port::status), 0x50);
    std::vector<uint8_t> data(4 * 512, 0xa5), old(512);
    p.lba28(0, 48, 4, 0xc5);                    // 48-51 in one block: 50 is the first bad one
    p.wait(5 * us);
    ASSERT_EQ(p.alt(), 0x58);
    p.write_block(data.data(), 4);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x51);
    EXPECT_EQ(p.in(Port::error), 0x80);
    EXPECT_EQ(p.in(Port::sector), 50);
    EXPECT_EQ(file_sector(img, 48), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(file_sector(img, 49), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    for (uint64_t n : {50, 51}) {
        Scratch::fill(old.data(), n);
        EXPECT_EQ(file_sector(img, n), old);
    }
    // One sector at a time: the last marked one fails, the next one writes, reads still work.
    for (uint32_t lba : {52u, 53u}) {
        p.lba28(0, lba, 1, 0x30);
        p.wait(5 * us);
        ASSERT_EQ(p.alt(), 0x58);
        p.write_block(data.data(), 1);
        p.wait();
        EXPECT_EQ(p.in(Port::status), lba == 52 ? 0x51 : 0x50);
    }
    Scratch::fill(old.data(), 52);
    EXPECT_EQ(file_sector(img, 52), old);
    EXPECT_EQ(file_sector(img, 53), std::vector<uint8_t>(data.begin(), data.begin() + 512));
    p.lba28(0, 51, 1, 0x20);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x58);
    Scratch::fill(old.data(), 51);
    EXPECT_EQ(p.read_block(), old);
}

TEST(Ide, InjectedFaults) {
    Scratch s;
    IdeDriveConfig d = drive(s.image("a.img", 100));
    d.drive.unreadable = {42};
    auto m = machine("a4000", {d});
    Port p{*m, 0xdd2020, 0xdd303a};
    // A read that reaches the bad sector: the blocks before it come, then UNC with its address.
    p.lba28(0, 41, 3, 0x20);
    p.wait();
    ASSERT_EQ(p.in(Port::status), 0x58);
    p.read_block();
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x51);
    EXPECT_EQ(p.in(Port::error), 0x40);
    EXPECT_EQ(p.in(Port::sector), 42);
    // Its neighbours still read.
    p.lba28(0, 43, 1, 0x20);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x58);

    IdeDriveConfig quiet = drive(s.image("b.img", 100));
    quiet.drive.no_irq = true;
    auto q = machine("a4000", {quiet});
    Port pq{*q, 0xdd2020, 0xdd303a};
    pq.lba28(0, 1, 1, 0x20);
    pq.wait();
    EXPECT_EQ(pq.alt(), 0x58);                  // the data is there, the interrupt never comes
    EXPECT_EQ(pq.in(0x1000) & 0x80, 0);
    EXPECT_FALSE(ports_pending(*q));

    IdeDriveConfig sticky = drive(s.image("c.img", 100));
    sticky.drive.drq_after_write = true;
    auto st = machine("a4000", {sticky});
    Port ps{*st, 0xdd2020, 0xdd303a};
    std::vector<uint8_t> data(512, 1);
    ps.lba28(0, 1, 1, 0x30);
    ps.wait();
    ps.write_block(data.data());
    ps.wait();
    EXPECT_EQ(ps.in(Port::status), 0x58);       // DRQ kept after the last sector
    ps.out(Port::status, 0xe1);                 // the recovery road's IDLE IMMEDIATE clears it
    ps.wait();
    EXPECT_EQ(ps.in(Port::status), 0x50);

    IdeDriveConfig stuck = drive(s.image("d.img", 100));
    stuck.drive.busy_after_reset = true;
    auto b = machine("a4000", {stuck});
    Port pb{*b, 0xdd2020, 0xdd303a};
    pb.ctl(0x0e);
    pb.wait(10 * us);
    pb.ctl(0x0a);
    pb.wait(ps_per_second * 31);
    EXPECT_EQ(pb.alt() & 0x80, 0x80);
    pb.out(Port::status, 0xec);                 // a busy drive ignores commands
    pb.wait();
    EXPECT_EQ(pb.alt(), 0x80);

    // A read of the marked sector stops ready, with an interrupt and neither data nor error.
    IdeDriveConfig dry = drive(s.image("e.img", 100));
    dry.drive.read_no_drq = {7};
    auto r = machine("a4000", {dry});
    Port pr{*r, 0xdd2020, 0xdd303a};
    pr.lba28(0, 6, 2, 0x20);
    pr.wait();
    EXPECT_EQ(pr.in(Port::status), 0x58);
    pr.read_block();
    pr.wait();
    EXPECT_EQ(pr.in(Port::status), 0x50);
    EXPECT_EQ(pr.in(Port::error), 0x00);
    pr.lba28(0, 8, 1, 0x20);                    // its neighbour still reads
    pr.wait();
    EXPECT_EQ(pr.in(Port::status), 0x58);

    // WRITE MULTIPLE of two blocks ends ready after the first; a single block still writes.
    IdeDriveConfig early = drive(s.image("f.img", 100));
    early.drive.multwrite_short = true;
    auto w = machine("a4000", {early});
    Port pw{*w, 0xdd2020, 0xdd303a};
    pw.out(Port::nsect, 2);
    pw.out(Port::status, 0xc6);
    pw.wait();
    ASSERT_EQ(pw.in(Port::status), 0x50);
    std::vector<uint8_t> blocks(4 * 512, 0x77);
    pw.lba28(0, 10, 4, 0xc5);
    pw.wait(5 * us);
    ASSERT_EQ(pw.alt(), 0x58);
    pw.write_block(blocks.data(), 2);
    pw.wait();
    EXPECT_EQ(pw.in(Port::status), 0x50);       // two sectors left, none asked for
    pw.lba28(0, 20, 2, 0xc5);
    pw.wait(5 * us);
    ASSERT_EQ(pw.alt(), 0x58);
    pw.write_block(blocks.data(), 2);
    pw.wait();
    EXPECT_EQ(pw.in(Port::status), 0x50);

    // INITIALIZE DEVICE PARAMETERS leaves the drive not ready until the next command.
    IdeDriveConfig unready = drive(s.image("g.img", 100));
    unready.drive.specify_not_ready = true;
    auto u = machine("a4000", {unready});
    Port pu{*u, 0xdd2020, 0xdd303a};
    pu.out(Port::nsect, 10);
    pu.out(Port::select, 0xa1);
    pu.out(Port::status, 0x91);
    pu.wait();
    EXPECT_EQ(pu.in(Port::status), 0x10);
    pu.out(Port::select, 0xa0);
    pu.out(Port::status, 0xe1);
    pu.wait();
    EXPECT_EQ(pu.in(Port::status), 0x50);
}

// Behind a tape NEST the drive names the NEST until ENABLE NEST; then it is itself.
TEST(Ide, NestNamesItselfUntilEnabled) {
    Scratch s;
    IdeDriveConfig d = drive(s.image("n.img", 100));
    d.drive.nest = true;
    auto m = machine("a4000", {d});
    Port p{*m, 0xdd2020, 0xdd303a};
    EXPECT_EQ(ata_string(identify(p, 0), 27, 20), "E X A B Y T E N E S T");
    p.out(Port::status, 0xf0);
    p.wait();
    EXPECT_EQ(p.in(Port::status), 0x50);
    EXPECT_EQ(ata_string(identify(p, 0), 27, 20), "RUZE ATA DISK");
}

TEST(Ide, WriteLogRecordsSectorsAndFlushes) {
    Scratch s;
    std::string img = s.image("a.img", 100), log = s.dir + "/writes.log";
    {
        auto m = machine("a4000", {drive(img)}, false, log);
        Port p{*m, 0xdd2020, 0xdd303a};
        std::vector<uint8_t> data(1024, 0x77);
        p.lba28(0, 5, 2, 0x30);
        p.wait();
        p.write_block(data.data());
        p.wait();
        p.write_block(data.data() + 512);
        p.wait();
        p.out(Port::status, 0xe7);
        p.wait();
        std::vector<uint8_t> other(512, 0x33);
        p.lba28(0, 9, 1, 0x30);
        p.wait();
        p.write_block(other.data());
        p.wait();
    }
    std::ifstream f(log, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "RUZEDLG1");
    size_t at = 8;
    std::vector<std::pair<int, uint64_t>> recs;
    uint64_t last_time = 0;
    while (at < bytes.size()) {
        int kind = bytes[at];
        size_t len = bytes[at + 1];
        EXPECT_EQ(std::string(bytes.begin() + at + 2, bytes.begin() + at + 2 + len), "gayle.0.0");
        at += 2 + len;
        uint64_t t = 0, lba = 0;
        for (int i = 0; i < 8; i++) t |= uint64_t(bytes[at + i]) << (8 * i);
        for (int i = 0; i < 8; i++) lba |= uint64_t(bytes[at + 8 + i]) << (8 * i);
        EXPECT_GE(t, last_time);
        last_time = t;
        at += 16 + (kind == 1 ? 512 : 0);
        recs.push_back({kind, lba});
    }
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(recs, (std::vector<std::pair<int, uint64_t>>{{1, 5}, {1, 6}, {2, 0}, {1, 9}}));

    // The image as it stood after the first N writes, from the image before the run.
    std::string before = s.image("before.img", 100), out = s.dir + "/out.img";
    std::vector<uint8_t> old5 = file_sector(before, 5), old6 = file_sector(before, 6), old9 = file_sector(before, 9);
    std::vector<uint8_t> new5(512, 0x77), new9(512, 0x33);
    struct Case { const char* writes; std::vector<uint8_t> s5, s6, s9; int status; };
    const Case cases[] = {
        {"0", old5, old6, old9, 0}, {"1", new5, old6, old9, 0}, {"2", new5, new5, old9, 0},
        {nullptr, new5, new5, new9, 0}, {"5", new5, new5, new9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writes ? c.writes : "all");
        std::string cmd = std::string(DISK_REPLAY) + (c.writes ? std::string(" -writes ") + c.writes : "") + " " + log +
                          " " + before + " " + out + " 2>/dev/null";
        int st = system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        EXPECT_EQ(file_sector(out, 5), c.s5);
        EXPECT_EQ(file_sector(out, 6), c.s6);
        EXPECT_EQ(file_sector(out, 9), c.s9);
    }
    EXPECT_EQ(file_sector(before, 5), old5);     // the starting image is only read
    FILE* l = popen((std::string(DISK_REPLAY) + " -list " + log).c_str(), "r");
    char line[200];
    std::vector<std::string> lines;
    while (fgets(line, sizeof line, l)) lines.push_back(line);
    EXPECT_EQ(pclose(l), 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find("gayle.0.0 flush"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("3 "), std::string::npos);
    EXPECT_NE(lines[3].find("gayle.0.0 write 9"), std::string::npos) << lines[3];
}

#ifdef HDPARM
// hdparm decodes the IDENTIFY block independently: the text /proc/ide/hdX/identify gives
// (eight words a line) goes in, the model, geometry, capacity and features come out.
TEST(Ide, IdentifyDecodesWithHdparm) {
    Scratch s;
    std::string img = s.dir + "/big.img";
    fclose(fopen(img.c_str(), "wb"));
    ASSERT_EQ(truncate(img.c_str(), off_t(300000000ull * 512)), 0);
    IdeDriveConfig d = drive(img);
    d.drive.model = "RUZE TEST DISK 48";
    d.drive.serial = "SN12345";
    auto m = machine("a4000", {d});
    Port p{*m, 0xdd2020, 0xdd303a};
    p.out(Port::nsect, 8);
    p.out(Port::select, 0xa0);
    p.out(Port::status, 0xc6);
    p.wait();
    std::vector<uint16_t> w = identify(p, 0);
    std::string dump = s.dir + "/identify.txt";
    FILE* f = fopen(dump.c_str(), "w");
    for (unsigned i = 0; i < 256; i++) fprintf(f, "%04x%c", w[i], i % 8 == 7 ? '\n' : ' ');
    fclose(f);
    FILE* out = popen((std::string(HDPARM) + " --Istdin < " + dump).c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, out)) text += buf;
    EXPECT_EQ(pclose(out), 0) << text;
    for (const char* want : {"Model Number:       RUZE TEST DISK 48", "Serial Number:      SN12345",
                             "Firmware Revision:  1.0", "LBA48  user addressable sectors:   300000000",
                             "LBA    user addressable sectors:   268435455", "R/W multiple sector transfer: Max = 16\tCurrent = 8",
                             "*\tWrite cache", "*\tSMART feature set", "*\t48-bit Address feature set",
                             "*\tFLUSH_CACHE_EXT", "Checksum: correct"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}
#endif
