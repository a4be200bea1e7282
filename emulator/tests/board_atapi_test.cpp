// The ATAPI CD-ROM drive behind the IDE interfaces, driven through the bus as the kernel's
// drivers drive it: the probe and IDENTIFY PACKET DEVICE, the packet protocol's phases and
// byte-count limits, the command set over ISO and BIN/CUE discs, the tray, the lock and
// media-change sense, host media events and each injected fault.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Every test here declares its Scratch before its Drive, so the machine is destroyed first and the
// directory goes last. Keep that order, since the drives work on images inside the directory. Each
// instance gets a directory of its own, so equal file names in two tests do not collide.
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/ruze-atapi-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { (void)!system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Frames whose first 4 bytes are their number and the rest a pattern of it.
    std::string iso(const std::string& name, uint32_t frames) {
        // The image is bare numbered frames without a file system, which is enough for tests that
        // compare bytes. The removable-disk tests use the same helper: 1024 frames of 2048 bytes
        // become 4096 blocks of 512.
        std::string p = path(name);
        FILE* f = fopen(p.c_str(), "wb");
        std::vector<uint8_t> b(2048);
        for (uint32_t n = 0; n < frames; n++) {
            frame(b.data(), n, 2048);
            fwrite(b.data(), 1, b.size(), f);
        }
        fclose(f);
        return p;
    }
    std::string text(const std::string& name, const std::string& body) {
        std::string p = path(name);
        std::ofstream(p) << body;
        return p;
    }
    // The number is stored big-endian, so frame 258 starts 00 00 01 02. The fill byte is n * 7 + i
    // modulo 256: in frame 3, byte 4 is 25. The fill repeats after 256 frames, but the leading
    // number still tells such frames apart, so data from a wrong frame cannot compare equal.
    static void frame(uint8_t* b, uint32_t n, unsigned size) {
        for (int i = 0; i < 4; i++) b[i] = uint8_t(n >> (24 - 8 * i));
        for (unsigned i = 4; i < size; i++) b[i] = uint8_t(n * 7 + i);
    }
};

// Gives the expected bytes straight from the image, bypassing the emulated drive. A short read
// fails the expectation and leaves zeros in the rest of the buffer.
std::vector<uint8_t> file_bytes(const std::string& path, uint64_t at, size_t n) {
    std::vector<uint8_t> b(n);
    FILE* f = fopen(path.c_str(), "rb");
    fseeko(f, off_t(at), SEEK_SET);
    EXPECT_EQ(fread(b.data(), 1, n, f), n);
    fclose(f);
    return b;
}

// The outcome of one packet command. The data of all input phases is joined in data, while chunks
// gets one entry per data phase in either direction. check() tests the error bit of the final
// status, and key() takes the sense key from the upper nibble of the error register, so 0x60 gives
// 6.
struct Reply {
    std::vector<uint8_t> data;
    std::vector<uint32_t> chunks;   // byte counts the drive announced
    uint8_t status = 0, error = 0, reason = 0;
    bool check() const { return status & 0x01; }
    uint8_t key() const { return error >> 4; }
};

// One drive on the A4000's channel, with the kernel's order of register writes.
struct Drive {
    // Must stay declared before p: members are initialised in declaration order, and the port is
    // built from *m.
    std::unique_ptr<Machine> m;
    Port p;
    unsigned unit = 0;
    Picoseconds packet_wait = 0;   // between DRQ and the command bytes, as the host waits

    // The writes enable Paula's master and PORTS interrupts (0xc008 is set, master and bit 3),
    // then let the drive interrupt by leaving bit 1 of device control clear, then select the unit.
    // Unit 0 gives 0xa0 and unit 1 gives 0xb0. Without the first two, the irq() expectations in
    // packet() would have nothing to see.
    explicit Drive(std::vector<std::string> args, unsigned unit_ = 0, uint32_t base = 0xdd2020, uint32_t control = 0xdd303a)
        : m(make(args)), p{*m, base, control}, unit(unit_) {
        m->paula().write_intena(0xc008);
        p.ctl(0x08);
        p.out(Port::select, uint8_t(0xa0 | unit << 4));
    }
    // Builds the machine through the real option parser, so the tests cover the option syntax as
    // well. Both steps report failure as a non-empty string. The kernel name only fills the
    // option; no kernel is started here.
    static std::unique_ptr<Machine> make(std::vector<std::string> args) {
        RunOptions o;
        args.insert(args.begin(), {"-kernel", "k"});
        EXPECT_EQ(parse_options(args, o), "");
        auto m = std::make_unique<Machine>(o.machine);
        EXPECT_EQ(m->attach_drives(), "");
        return m;
    }
    // Looks at the interrupt without acknowledging it. Reading the status register is what clears
    // a drive's interrupt, so callers must test irq() before they read Port::status.
    bool irq() { return p.in(0x1000) & 0x80; }
    // Polls the alternate status, which leaves a pending interrupt alone. The limit is 100000
    // polls of 10 us, or one second of waiting. On a timeout the test fails and 0x80 is returned;
    // its DRQ bit is clear, so the data loop in packet() ends instead of spinning.
    uint8_t wait_not_busy() {
        for (int i = 0; i < 100000; i++) {
            uint8_t s = p.alt();
            if (!(s & 0x80)) return s;
            p.wait(10 * us);
        }
        ADD_FAILURE() << "drive stays busy";
        return 0x80;
    }
    // PACKET with a byte-count limit, the 12 command bytes, then every data phase.
    Reply packet(std::vector<uint8_t> cdb, uint32_t limit = 0xfffe, std::vector<uint8_t> out = {}) {
        // Callers list only the leading bytes of a command; the rest become zero. The vector is a
        // copy, so the caller's own command is not changed.
        cdb.resize(12);
        Reply r;
        p.out(Port::error, 0);
        p.out(Port::nsect, 0);
        p.out(Port::sector, 0);
        // The limit is split over the two cylinder registers, so 32768 is written as 0x00 and
        // 0x80. The drive later puts the size of each data phase into the same registers.
        p.out(Port::lcyl, uint8_t(limit));
        p.out(Port::hcyl, uint8_t(limit >> 8));
        p.out(Port::status, 0xa0);
        uint8_t s = wait_not_busy();
        EXPECT_EQ(s & 0x08, 0x08) << "no DRQ for the packet";
        EXPECT_EQ(p.in(Port::nsect) & 3, 1) << "CoD=1, IO=0 for the packet";
        if (packet_wait) p.wait(packet_wait);
        // The first byte of each pair travels in the upper half of the bus word, so 0x28, 0x00 is
        // sent as 0x2800. The data loops below use the same order in both directions.
        for (int i = 0; i < 6; i++) p.put_word(uint16_t(cdb[2 * i] << 8 | cdb[2 * i + 1]));
        size_t sent = 0;
        // Each pass handles one data phase, and a clear DRQ after busy means that the status phase
        // has come. A command without data leaves on the first pass with chunks empty, which
        // several tests rely on to show that nothing was transferred.
        for (int guard = 0; guard < 100000; guard++) {
            s = wait_not_busy();
            if (!(s & 0x08)) break;
            EXPECT_TRUE(irq()) << "a data phase without an interrupt";
            // Bit 0 is CoD and bit 1 is IO: 2 means data to the host, 0 data from the host, 1 the
            // packet itself and 3 the status phase.
            uint8_t reason = p.in(Port::nsect) & 3;
            uint32_t count = p.in(Port::lcyl) | p.in(Port::hcyl) << 8;
            // Acknowledges this phase's interrupt. Without it the irq() check of the next phase
            // would pass on the old interrupt and prove nothing.
            p.in(Port::status);
            r.chunks.push_back(count);
            if (reason == 2) {
                // The bus moves whole words, so an odd count is rounded up and the spare byte is
                // dropped. A count of 5 takes three words and stores five bytes.
                for (uint32_t i = 0; i < (count + 1) / 2; i++) {
                    uint16_t w = p.word();
                    r.data.push_back(uint8_t(w >> 8));
                    if (2 * i + 1 < count) r.data.push_back(uint8_t(w));
                }
            } else if (reason == 0) {
                for (uint32_t i = 0; i < (count + 1) / 2; i++) {
                    // When the drive asks for more than the caller supplied, the missing bytes go
                    // out as zeros. The position carries on across phases, so a long parameter
                    // list or block write may be split by the drive.
                    uint8_t a = sent < out.size() ? out[sent] : 0, b = sent + 1 < out.size() ? out[sent + 1] : 0;
                    sent += 2;
                    p.put_word(uint16_t(a << 8 | b));
                }
            } else {
                ADD_FAILURE() << "reason " << int(reason) << " in a data phase";
                break;
            }
        }
        // The status phase raises an interrupt of its own, after the last data phase was
        // acknowledged. It is checked before the status read below clears it.
        EXPECT_TRUE(irq()) << "no interrupt at the status phase";
        r.reason = p.in(Port::nsect);
        r.error = p.in(Port::error);
        r.status = p.in(Port::status);
        EXPECT_EQ(r.reason & 3, 3) << "CoD=1, IO=1 at the status phase";
        return r;
    }
    // The sense of the last failed command, as REQUEST SENSE gives it.
    std::vector<uint8_t> sense() { return packet({0x03, 0, 0, 0, 18}).data; }
    // Returns sense key, additional code and qualifier from bytes 2, 12 and 13. Fewer than 14
    // bytes gives three times -1, which matches no real sense, so the caller's comparison fails
    // instead of reading past the end.
    std::tuple<int, int, int> sense_code() {
        std::vector<uint8_t> s = sense();
        if (s.size() < 14) return {-1, -1, -1};
        return {s[2] & 0x0f, s[12], s[13]};
    }
    // Clears the power-on unit attention.
    void settle() {
        // Repeats TEST UNIT READY, fetching the sense after each failure, and stops at the first
        // success. The limit of four lets it return for an empty drive, which stays not ready, so
        // a return from here does not prove that a disc is usable.
        for (int i = 0; i < 4 && packet({0x00}).check(); i++) sense();
    }
    // IDENTIFY PACKET DEVICE sends its 512 bytes in a plain data phase, without a packet, so
    // packet() cannot serve it. The port returns the first byte in the upper half: bytes 80 85
    // arrive as 0x8085 and are swapped to 0x8580, the value of word 0 for a polled CD-ROM drive.
    std::vector<uint16_t> identify_packet() {
        p.out(Port::status, 0xa1);
        wait_not_busy();
        EXPECT_TRUE(irq());
        p.in(Port::status);
        std::vector<uint16_t> w(256);
        for (unsigned i = 0; i < 256; i++) {
            uint16_t v = p.word();
            w[i] = uint16_t(v >> 8 | v << 8);   // ATA words are little-endian
        }
        return w;
    }
};

using Code = std::tuple<int, int, int>;

// The address and block count are big-endian. The unit is the drive's current block: 2048 bytes on
// a CD by default, 2352 after a MODE SELECT, 512 on the removable disks.
std::vector<uint8_t> read10(uint32_t lba, uint16_t count) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(count >> 8),
            uint8_t(count)};
}

// The format sits in the top two bits of byte 9, so format 1 gives 0x40. In format 0 the track is
// the first one wanted, with 0xaa for the lead-out; the allocation length cuts the reply short but
// not the length it states.
std::vector<uint8_t> read_toc(unsigned format, bool msf, unsigned track, uint16_t alloc) {
    return {0x43, uint8_t(msf ? 2 : 0), 0, 0, 0, 0, uint8_t(track), uint8_t(alloc >> 8), uint8_t(alloc),
            uint8_t(format << 6)};
}

// control fills the top two bits of byte 2: 0 asks for current values, 1 for the mask of
// changeable bits, 3 for saved values. Page 0x2a with control 3 becomes 0xea.
std::vector<uint8_t> mode_sense(uint8_t page, uint16_t alloc, unsigned control = 0) {
    return {0x5a, 0, uint8_t(page | control << 6), 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc)};
}

// Needs at least four bytes from the given position; it does no bounds check of its own.
uint32_t be32_at(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

} // namespace

TEST(Atapi, ProbeSignatureAndIdentifyPacket) {
    Scratch s;
    for (auto [drq, bits] : {std::pair{"polled", 0}, std::pair{"interrupt", 1}, std::pair{"fast", 2}}) {
        SCOPED_TRACE(drq);
        Drive d({"-drive", "media=cdrom,file=" + s.iso("a.iso", 10) + ",model=TEST CD-ROM 40X,drq=" + drq});
        // The disk probe's IDENTIFY DEVICE is refused, and the signature says why.
        d.p.out(Port::status, 0xec);
        d.wait_not_busy();
        // A packet device aborts the plain IDENTIFY DEVICE, giving 0x04 in the error register, and
        // leaves 0x14 and 0xeb in the cylinder registers. A driver reads that pair to learn that
        // it should send the packet variant instead.
        EXPECT_EQ(d.p.in(Port::status) & 0x01, 0x01);
        EXPECT_EQ(d.p.in(Port::error), 0x04);
        EXPECT_EQ(d.p.in(Port::lcyl), 0x14);
        EXPECT_EQ(d.p.in(Port::hcyl), 0xeb);
        std::vector<uint16_t> w = d.identify_packet();
        // Word 0 combines the packet protocol (0x8000), device type 5 for CD-ROM, the removable
        // bit 0x80 and the DRQ type in bits 5 and 6. The three modes give 0x8580, 0x85a0 and
        // 0x85c0.
        EXPECT_EQ(w[0], 0x8000 | 5 << 8 | 0x80 | bits << 5);
        std::string model;
        // The model string fills words 27 to 46, 40 characters with the first of each pair in the
        // upper byte. The 15-character name must be followed by blank padding, hence the
        // comparison of 16.
        for (unsigned i = 27; i < 47; i++) model += {char(w[i] >> 8), char(w[i] & 0xff)};
        EXPECT_EQ(model.substr(0, 16), "TEST CD-ROM 40X ");
        EXPECT_EQ(d.p.alt() & 0x08, 0);
        // Only the interrupt-DRQ drive interrupts when it wants the packet.
        d.p.in(Port::status);
        d.p.out(Port::lcyl, 0x12);
        d.p.out(Port::hcyl, 0);
        d.p.out(Port::status, 0xa0);
        d.wait_not_busy();
        EXPECT_EQ(d.p.alt() & 0x08, 0x08);
        EXPECT_EQ(d.irq(), bits == 1);
    }
}

TEST(Atapi, SomeModelsSendTheirStringsSwapped) {
    Scratch s;
    // No file is given: a drive without a disc must still identify itself.
    Drive d({"-drive", "media=cdrom,model=NEC CD-ROM DRIVE:260,firmware=1.01"});
    std::vector<uint16_t> w = d.identify_packet();
    // Word 27 carries "NE" with the first character in the low byte.
    EXPECT_EQ(w[27], uint16_t('E' << 8 | 'N'));
}

TEST(Atapi, PacketPhasesHonourTheByteCountLimit) {
    Scratch s;
    std::string iso = s.iso("a.iso", 100);
    Drive d({"-drive", "media=cdrom,file=" + iso});
    // Power-on: a unit attention first, told once.
    Reply r = d.packet({0x00});
    EXPECT_TRUE(r.check());
    EXPECT_EQ(r.key(), 6);
    EXPECT_EQ(d.sense_code(), Code(6, 0x29, 0));
    EXPECT_FALSE(d.packet({0x00}).check());
    struct Case { uint32_t limit; uint16_t alloc; std::vector<uint32_t> chunks; };
    // An odd limit is rounded down, so 9 behaves as 8 and 36 bytes go out as four chunks of 8 and
    // one of 4. Just the last chunk may be odd, as 2, 2, 1 for five bytes shows. A limit above the
    // reply size gives a single chunk.
    for (const Case& c : {Case{8, 36, {8, 8, 8, 8, 4}}, Case{9, 36, {8, 8, 8, 8, 4}}, Case{0xfffe, 36, {36}},
                          Case{0xfffe, 5, {5}}, Case{2, 5, {2, 2, 1}}}) {
        SCOPED_TRACE(c.limit);
        r = d.packet({0x12, 0, 0, 0, uint8_t(c.alloc)}, c.limit);
        EXPECT_FALSE(r.check());
        EXPECT_EQ(r.chunks, c.chunks);
        ASSERT_EQ(r.data.size(), c.alloc);
        EXPECT_EQ(r.data[0], 5);
        EXPECT_EQ(r.data[1], 0x80);
    }
    // Block reads: chunks of whole frames within the limit, the data byte for byte.
    r = d.packet(read10(3, 20), 32768);
    // Twenty frames are 40960 bytes: sixteen fit into the limit of 32768 and four are left. A
    // limit of 3000 holds one whole frame, so each chunk is 2048. At 1000 not even one frame fits,
    // and the frame itself is split into 1000, 1000 and 48.
    EXPECT_EQ(r.chunks, (std::vector<uint32_t>{32768, 8192}));
    EXPECT_EQ(r.data, file_bytes(iso, 3 * 2048, 20 * 2048));
    r = d.packet(read10(0, 2), 3000);
    EXPECT_EQ(r.chunks, (std::vector<uint32_t>{2048, 2048}));
    r = d.packet(read10(0, 1), 1000);
    EXPECT_EQ(r.chunks, (std::vector<uint32_t>{1000, 1000, 48}));
    EXPECT_EQ(r.data, file_bytes(iso, 0, 2048));
    // Past the end: 05/21; no data phase.
    r = d.packet(read10(99, 2), 32768);
    // Frame 99 exists but frame 100 does not. The range is checked for the whole request before
    // any transfer, so the good frame is not delivered either.
    EXPECT_TRUE(r.check());
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_EQ(d.sense_code(), Code(5, 0x21, 0));
    EXPECT_EQ(d.packet({0xff}).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x20, 0));
}

TEST(Atapi, CdromOptionPutsTheDriveOnTheDoublersChannel) {
    Scratch s;
    Drive d({"-cdrom", s.iso("a.iso", 10)});
    // The lookup goes through the machine, because d.p still points at the default channel's
    // addresses. The last check makes sure that the drive was not attached to the first channel as
    // well.
    AtaChannel* second = d.m->ide_channel(IdeDriveConfig::Interface::gayle, 1);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second->device(0), nullptr);
    EXPECT_NE(d.m->cdrom(IdeDriveConfig::Interface::gayle, 1, 0), nullptr);
    EXPECT_EQ(d.m->ide_channel(IdeDriveConfig::Interface::gayle, 0)->device(0), nullptr);
}

TEST(Atapi, CapacityTocAndCapabilitiesOfAnIso) {
    Scratch s;
    Drive d({"-drive", "media=cdrom,file=" + s.iso("a.iso", 1000) + ",speed=32"});
    d.settle();
    Reply r = d.packet({0x25});
    ASSERT_EQ(r.data.size(), 8u);
    // READ CAPACITY returns the last address, not the number of blocks: 1000 frames give 999.
    EXPECT_EQ(be32_at(r.data, 0), 999u);
    EXPECT_EQ(be32_at(r.data, 4), 2048u);
    r = d.packet(read_toc(0, false, 0, 12));
    ASSERT_EQ(r.data.size(), 12u);
    // The reply is cut to the 12 bytes allowed, yet the length field states the full size: two
    // more header bytes and two entries of eight make 18. A driver can use this to ask again with
    // a larger buffer.
    EXPECT_EQ(r.data[1], 18);     // header and two entries follow the length
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 1);
    EXPECT_EQ(r.data[5], 0x14);   // ADR 1, data track
    EXPECT_EQ(r.data[6], 1);
    EXPECT_EQ(be32_at(r.data, 8), 0u);
    r = d.packet(read_toc(0, true, 0, 100));
    ASSERT_EQ(r.data.size(), 20u);
    EXPECT_EQ(r.data[14], 0xaa);
    // Lead-out at frame 1000: 00:15:25 with the 150-frame offset.
    EXPECT_EQ((std::vector<uint8_t>(r.data.begin() + 16, r.data.end())), (std::vector<uint8_t>{0, 0, 15, 25}));
    r = d.packet(read_toc(0, false, 0xaa, 100));
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(be32_at(r.data, 8), 1000u);
    // The disc has just track 1 and the lead-out, so a starting track of 2 is an error rather than
    // an empty list.
    EXPECT_TRUE(d.packet(read_toc(0, false, 2, 100)).check());
    r = d.packet(read_toc(1, true, 0, 12));
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(r.data[1], 10);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 1);
    EXPECT_EQ(r.data[10], 2);     // 00:02:00
    r = d.packet(mode_sense(0x2a, 24));
    ASSERT_EQ(r.data.size(), 24u);
    // The page follows an eight-byte mode header, so pg[n] is byte n of the page itself. Later
    // checks that index the reply directly add that 8: page byte 14 is data[22].
    const uint8_t* pg = r.data.data() + 8;
    EXPECT_EQ(pg[0], 0x2a);
    EXPECT_EQ(pg[2] & 0x38, 0);          // no DVD
    EXPECT_EQ(pg[3], 0);                 // writes nothing
    EXPECT_EQ(pg[4] & 1, 1);             // audio play
    EXPECT_EQ(pg[6] & 0x09, 0x09);       // lock and eject
    EXPECT_EQ(pg[6] >> 5, 1);            // a tray
    EXPECT_EQ(pg[8] << 8 | pg[9], 32 * 176);
    EXPECT_EQ(pg[14] << 8 | pg[15], 32 * 176);
    // SET SPEED 4x, then the page tells it.
    d.packet({0xbb, 0, uint8_t(4 * 177 >> 8), uint8_t(4 * 177 & 0xff), 0xff, 0xff});
    // The command asks for 4 * 177 = 708 kB/s and the page answers in steps of 176, giving 704.
    // The test therefore also covers the rounding of the requested rate to a whole speed.
    r = d.packet(mode_sense(0x2a, 28));
    ASSERT_EQ(r.data.size(), 28u);
    EXPECT_EQ(r.data[22] << 8 | r.data[23], 4 * 176);
    EXPECT_EQ(r.data[0] << 8 | r.data[1], 26);
}

TEST(Atapi, TrayLockAndMediaChangeSense) {
    Scratch s;
    Drive d({"-drive", "media=cdrom,file=" + s.iso("a.iso", 50)});
    d.settle();
    // Locked: the eject is refused with "medium removal prevented".
    EXPECT_FALSE(d.packet({0x1e, 0, 0, 0, 1}).check());
    EXPECT_TRUE(d.packet({0x1b, 0, 0, 0, 2}).check());
    EXPECT_EQ(d.sense_code(), Code(5, 0x53, 0x02));
    // A refused eject must leave the disc in place and the drive ready.
    EXPECT_FALSE(d.packet({0x00}).check());
    EXPECT_FALSE(d.packet({0x1e, 0, 0, 0, 0}).check());
    EXPECT_FALSE(d.packet({0x1b, 0, 0, 0, 2}).check());
    // Tray open: not ready, and every medium command says so.
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    EXPECT_EQ(d.sense_code(), Code(2, 0x3a, 0x02));
    EXPECT_EQ(d.packet({0x25}).key(), 2);
    EXPECT_EQ(d.packet(read10(0, 1)).key(), 2);
    // Closed again: the disc may have changed, told once.
    EXPECT_FALSE(d.packet({0x1b, 0, 0, 0, 3}).check());
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    EXPECT_EQ(d.sense_code(), Code(6, 0x28, 0));
    EXPECT_FALSE(d.packet({0x00}).check());
    EXPECT_FALSE(d.packet({0x1b, 1, 0, 0, 1}).check());   // start, immediate
    // An empty drive with a closed tray.
    Drive e({"-drive", "media=cdrom"});
    e.settle();
    // The qualifier separates the two empty states: 0x01 for a closed tray without a disc, 0x02
    // for an open tray.
    EXPECT_EQ(e.packet({0x00}).key(), 2);
    EXPECT_EQ(e.sense_code(), Code(2, 0x3a, 0x01));
}

namespace {

// A BIN/CUE disc: a mode 1 data track of raw frames, then audio tracks made by sox (a
// pattern where sox is missing), with an optional second session.
struct BinCue {
    // The three lengths count frames of 2352 bytes. The data track starts at 0, the first audio
    // file at data_frames and the second at data_frames + audio1, so tests can compute both disc
    // addresses and offsets into the bin.
    std::string cue, bin;
    uint32_t data_frames, audio1, audio2;
};

// Builds sync pattern, header, user data and tail of one mode 1 frame. The header address is BCD
// and includes the 150-frame offset: LBA 7 becomes frame 157, or 00:02:07. The tail is no valid
// error code but depends on the address, so a raw read has to return the bytes of the file itself.
void raw_data_frame(uint8_t* f, uint32_t lba) {
    memset(f, 0, 2352);
    memset(f + 1, 0xff, 10);
    uint32_t n = lba + 150;
    auto bcd = [](unsigned v) { return uint8_t((v / 10) << 4 | v % 10); };
    f[12] = bcd(n / 4500);
    f[13] = bcd(n / 75 % 60);
    f[14] = bcd(n % 75);
    f[15] = 1;
    Scratch::frame(f + 16, lba, 2048);
    for (unsigned i = 2064; i < 2352; i++) f[i] = uint8_t(i ^ lba);   // stands for EDC/ECC
}

// The length does not depend on whether sox works: any output that is not exactly seconds * 75
// frames is replaced by the pattern. Four seconds give 300 frames or 705600 bytes both ways, so
// the addresses in the tests stay the same.
std::vector<uint8_t> audio(Scratch& s, const std::string& name, double seconds, double hz) {
    std::string raw = s.path(name);
    std::string cmd = "sox -n -r 44100 -b 16 -c 2 -e signed -t raw " + raw + " synth " + std::to_string(seconds) +
                      " sine " + std::to_string(hz) + " 2>/dev/null";
    std::vector<uint8_t> b;
    if (system(cmd.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t frames = size_t(seconds * 75);
    if (b.size() != frames * 2352) {
        b.resize(frames * 2352);
        for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 3 + hz);
    }
    return b;
}

// Cue sheet times count from the start of the file, so no 150-frame offset is added here: frame
// 375 is 00:05:00.
std::string msf(uint32_t f) {
    char t[16];
    snprintf(t, sizeof t, "%02u:%02u:%02u", f / 4500, f / 75 % 60, f % 75);
    return t;
}

// The file holds data in frames 0 to 299, the first audio in 300 to 599 and the second in 600 to
// 1049. Track 2 has INDEX 00 at 300 and INDEX 01 at 375, a pregap of 75 frames stored in the file,
// which is why the TOC tests expect its start 75 frames late. Track 3 carries the copy-permitted
// flag.
BinCue make_bincue(Scratch& s, const std::string& name, bool two_sessions = false) {
    BinCue d;
    d.data_frames = 300;
    std::vector<uint8_t> bin(d.data_frames * 2352);
    for (uint32_t i = 0; i < d.data_frames; i++) raw_data_frame(bin.data() + i * 2352, i);
    std::vector<uint8_t> a1 = audio(s, name + "1.raw", 4, 440), a2 = audio(s, name + "2.raw", 6, 660);
    d.audio1 = uint32_t(a1.size() / 2352);
    d.audio2 = uint32_t(a2.size() / 2352);
    bin.insert(bin.end(), a1.begin(), a1.end());
    bin.insert(bin.end(), a2.begin(), a2.end());
    d.bin = s.path(name + ".bin");
    std::ofstream(d.bin, std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
    uint32_t t2 = d.data_frames, t3 = d.data_frames + d.audio1;
    std::string cue = "CATALOG 4006381333931\nFILE \"" + name + ".bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
    if (two_sessions) cue += "REM SESSION 02\n";
    cue += "  TRACK 02 AUDIO\n    INDEX 00 " + msf(t2) + "\n    INDEX 01 " + msf(t2 + 75) + "\n";
    cue += "  TRACK 03 AUDIO\n    FLAGS DCP\n    INDEX 01 " + msf(t3) + "\n";
    d.cue = s.text(name + ".cue", cue);
    return d;
}

// type is the expected sector type: 0 accepts any, 1 is CD-DA, 2 is mode 1. flags chooses the
// parts of the frame to return, from 0x10 for user data alone to 0xf8 for everything. Count has 24
// bits, unlike the 16 of READ(10).
std::vector<uint8_t> read_cd(uint32_t lba, uint32_t count, unsigned type, uint8_t flags) {
    return {0xbe, uint8_t(type << 2), uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
            uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), flags, 0};
}

// The TOC entries as track number, control and LBA.
struct Entry { unsigned track, control; uint32_t lba; bool operator==(const Entry&) const = default; };

// Skips the four-byte header and takes whole entries of eight bytes; a partial entry at the end is
// ignored.
std::vector<Entry> toc_entries(const std::vector<uint8_t>& d) {
    std::vector<Entry> e;
    for (size_t at = 4; at + 8 <= d.size(); at += 8) e.push_back({d[at + 2], unsigned(d[at + 1] & 0x0f), be32_at(d, at + 4)});
    return e;
}

} // namespace

TEST(Atapi, BinCueTocMatchesCdInfo) {
    Scratch s;
    BinCue b = make_bincue(s, "disc");
    Drive d({"-drive", "media=cdrom,file=" + b.cue});
    d.settle();
    Reply r = d.packet(read_toc(0, false, 0, 804));
    ASSERT_FALSE(r.check());
    std::vector<Entry> got = toc_entries(r.data);
    uint32_t end = b.data_frames + b.audio1 + b.audio2;
    // With 300, 300 and 450 frames the starts are 0, 375 and 600, and the lead-out is at 1050. The
    // control value is 4 for data and 2 for audio that may be copied; the lead-out repeats that of
    // the last track.
    std::vector<Entry> want = {{1, 4, 0}, {2, 0, b.data_frames + 75}, {3, 2, b.data_frames + b.audio1}, {0xaa, 2, end}};
    EXPECT_EQ(got, want);
    r = d.packet({0x25});
    EXPECT_EQ(be32_at(r.data, 0), end - 1);
#ifdef CD_INFO
    // The same image through an independent reader of cue sheets.
    std::string out = s.path("cd-info.txt");
    std::string cmd = std::string(CD_INFO) + " --no-device-info --no-cddb --no-analyze --cue-file " + b.cue + " > " + out + " 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::vector<Entry> tool;
    std::string line;
    while (std::getline(in, line)) {
        unsigned n, m, sec, f, lsn;
        char type[16];
        // Lines that do not yield all six fields, such as headings, are skipped. The size check
        // after the loop catches a listing that was not understood at all.
        if (sscanf(line.c_str(), " %u: %u:%u:%u %u %15s", &n, &m, &sec, &f, &lsn, type) != 6) continue;
        EXPECT_EQ(uint32_t((m * 60 + sec) * 75 + f - 150), lsn);
        // The tool prints the lead-out as track 170, which is 0xaa. Control is not taken from its
        // output, so the loop below compares tracks and addresses but not whole entries.
        tool.push_back({n == 170 ? 0xaau : n, 0, lsn});
    }
    ASSERT_EQ(tool.size(), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(tool[i].track, got[i].track);
        EXPECT_EQ(tool[i].lba, got[i].lba);
    }
#endif
}

TEST(Atapi, ReadCdRawFramesEqualTheBin) {
    Scratch s;
    BinCue b = make_bincue(s, "disc");
    Drive d({"-drive", "media=cdrom,file=" + b.cue});
    d.settle();
    uint32_t first_audio = b.data_frames;
    // Raw frames across the data track's end and into the audio.
    Reply r = d.packet(read_cd(first_audio - 2, 4, 0, 0xf8), 32768);
    ASSERT_FALSE(r.check());
    // Type 0 lets one command cross from data into audio: frames 298 and 299 are data, 300 and 301
    // audio, and all four must equal the file.
    EXPECT_EQ(r.data, file_bytes(b.bin, uint64_t(first_audio - 2) * 2352, 4 * 2352));
    struct Case { uint8_t flags; unsigned from, size; };
    // from and size mark the part of a stored frame that the flags select. The 288 tail bytes
    // explain the sizes: 2048 + 288 = 2336 from offset 16, and four header bytes more make 2340
    // from offset 12.
    for (const Case& c : {Case{0x10, 16, 2048}, Case{0x78, 12, 2340}, Case{0x58, 16, 2336}, Case{0xf8, 0, 2352}}) {
        SCOPED_TRACE(int(c.flags));
        r = d.packet(read_cd(7, 2, 2, c.flags), 32768);
        ASSERT_FALSE(r.check());
        std::vector<uint8_t> want = file_bytes(b.bin, 7 * 2352 + c.from, c.size);
        std::vector<uint8_t> second = file_bytes(b.bin, 8 * 2352 + c.from, c.size);
        want.insert(want.end(), second.begin(), second.end());
        EXPECT_EQ(r.data, want);
    }
    // CD-DA frames by type.
    r = d.packet(read_cd(first_audio + 100, 3, 1, 0x10), 65534);
    // An audio frame has no header or tail, so the user-data flag alone returns all 2352 bytes.
    EXPECT_EQ(r.data, file_bytes(b.bin, uint64_t(first_audio + 100) * 2352, 3 * 2352));
    // A type that does not match the track, READ(10) on audio, READ(10) of data.
    EXPECT_EQ(d.packet(read_cd(first_audio, 1, 2, 0x10)).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x64, 0));
    EXPECT_EQ(d.packet(read10(first_audio, 1)).key(), 5);
    r = d.packet(read10(5, 2), 32768);
    // READ(10) returns the user data, so from a raw image it has to skip the 16 bytes of sync and
    // header in each frame.
    std::vector<uint8_t> want = file_bytes(b.bin, 5 * 2352 + 16, 2048), next = file_bytes(b.bin, 6 * 2352 + 16, 2048);
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(r.data, want);
    // The raw-read fallback: MODE SELECT(6) to 2352-byte blocks, READ(10), then back.
    std::vector<uint8_t> list = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x09, 0x30};
    // The list is a four-byte header, whose last byte says that an eight-byte block descriptor
    // follows, and the descriptor ends in the block size: 0x0930 is 2352. While that size is set,
    // READ(10) returns raw frames and accepts the audio track it refused above.
    EXPECT_FALSE(d.packet({0x15, 0x10, 0, 0, 12}, 12, list).check());
    r = d.packet(read10(first_audio + 1, 1), 32768);
    ASSERT_FALSE(r.check());
    EXPECT_EQ(r.data, file_bytes(b.bin, uint64_t(first_audio + 1) * 2352, 2352));
    list[10] = 0x08;
    list[11] = 0x00;
    EXPECT_FALSE(d.packet({0x15, 0x10, 0, 0, 12}, 12, list).check());
    EXPECT_EQ(d.packet(read10(5, 1)).data.size(), 2048u);
    list[11] = 0x01;   // 2049: no such block size
    EXPECT_EQ(d.packet({0x15, 0x10, 0, 0, 12}, 12, list).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x26, 0));
}

TEST(Atapi, IsoFramesReadRawGetSyncAndHeader) {
    Scratch s;
    std::string iso = s.path("x.iso");
    std::string tree = s.path("tree");
    std::string cmd = "mkdir -p " + tree + " && echo contents > " + tree + "/file.txt && xorriso -as mkisofs -quiet -o " +
                      iso + " " + tree + " 2>/dev/null";
    // Without xorriso the numbered frames serve instead. They must number at least 17, because the
    // test reads frame 16.
    if (system(cmd.c_str()) != 0) iso = s.iso("x.iso", 40);
    Drive d({"-drive", "media=cdrom,file=" + iso});
    d.settle();
    Reply r = d.packet(read_cd(16, 1, 0, 0xf8));
    ASSERT_EQ(r.data.size(), 2352u);
    EXPECT_EQ(r.data[0], 0);
    EXPECT_EQ(r.data[1], 0xff);
    EXPECT_EQ(r.data[11], 0);
    // An ISO file stores user data alone, so the drive has to make up sync and header. Frame 16
    // plus the offset of 150 is 166, or 00:02:16 in BCD, followed by mode 1.
    EXPECT_EQ((std::vector<uint8_t>(r.data.begin() + 12, r.data.begin() + 16)), (std::vector<uint8_t>{0x00, 0x02, 0x16, 0x01}));
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 16, r.data.begin() + 2064), file_bytes(iso, 16 * 2048, 2048));
    // The whole image through READ(10), in the kernel's 32 KB chunks.
    struct stat st;
    ASSERT_EQ(stat(iso.c_str(), &st), 0);
    uint32_t frames = uint32_t(st.st_size / 2048);
    r = d.packet(read10(0, uint16_t(frames)), 32768);
    EXPECT_EQ(r.data, file_bytes(iso, 0, size_t(st.st_size)));
}

TEST(Atapi, SessionsDiscAndTrackInformation) {
    Scratch s;
    BinCue b = make_bincue(s, "multi", true);
    Drive d({"-drive", "media=cdrom,file=" + b.cue});
    d.settle();
    uint32_t second = b.data_frames + 11400;   // behind the first session's lead-out and the next lead-in
    Reply r = d.packet(read_toc(0, false, 0, 804));
    std::vector<Entry> e = toc_entries(r.data);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1].lba, second + 75);
    // The gap between the sessions exists in disc addresses but not in the bin file. With this
    // layout the second session begins at 11700, track 2 at 11775, and the lead-out is at 11700 +
    // 300 + 450 = 12450.
    EXPECT_EQ(e[3].lba, second + b.audio1 + b.audio2);
    r = d.packet(read_toc(1, false, 0, 12));
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 2);
    EXPECT_EQ(r.data[6], 2);
    // The session format reports the first track of the last session, here track 2, and its start
    // address.
    EXPECT_EQ(be32_at(r.data, 8), second + 75);
    // Reads in the gap between the sessions fail.
    EXPECT_EQ(d.packet(read10(b.data_frames + 10, 1)).key(), 5);
    // Asking for two bytes first and the full size afterwards must both work. Byte 1 then states
    // 32, since the length does not count its own two bytes.
    r = d.packet({0x51, 0, 0, 0, 0, 0, 0, 0, 2});
    ASSERT_EQ(r.data.size(), 2u);
    r = d.packet({0x51, 0, 0, 0, 0, 0, 0, 0, 34});
    ASSERT_EQ(r.data.size(), 34u);
    EXPECT_EQ(r.data[1], 32);
    EXPECT_EQ(r.data[4], 2);    // sessions
    EXPECT_EQ(r.data[6], 3);    // last track of the last session
    // The 1 in the second byte means that the address field holds a track number, here 3. The last
    // call below uses the same form with a track that does not exist.
    r = d.packet({0x52, 1, 0, 0, 0, 3, 0, 0, 36});
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[2], 3);
    EXPECT_EQ(r.data[3], 2);
    EXPECT_EQ(r.data[6] & 0x40, 0);   // not blank
    EXPECT_EQ(r.data[7] & 3, 0);
    EXPECT_EQ(be32_at(r.data, 8) + be32_at(r.data, 24), e[3].lba);   // start + size: the lead-out
    EXPECT_EQ(d.packet({0x52, 1, 0, 0, 0, 9, 0, 0, 36}).key(), 5);
}

TEST(Atapi, SessionTableOfAnIso) {
    Scratch s;
    std::string iso = s.iso("grown.iso", 200);
    Drive d({"-drive", "media=cdrom,file=" + iso + ",sessions=32:64:96"});
    d.settle();
    Reply r = d.packet(read_toc(0, false, 0, 804));
    std::vector<Entry> e = toc_entries(r.data);
    ASSERT_EQ(e.size(), 4u);
    // Each listed start becomes a track in a session of its own, which gives three entries and the
    // lead-out. Unlike the cue sheet's sessions, no gap is inserted: the addresses are offsets
    // into the image.
    EXPECT_EQ(e[0].lba, 32u);
    EXPECT_EQ(e[1].lba, 64u);
    EXPECT_EQ(e[2].lba, 96u);
    EXPECT_EQ(e[3].lba, 200u);   // the lead-out: the end of the image
    r = d.packet(read_toc(1, false, 0, 12));
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 3);     // the last session, as the kernel's multisession answer reads it
    EXPECT_EQ(be32_at(r.data, 8), 96u);
    // Every frame reads, those before the first session's start too.
    for (uint32_t lba : {0u, 31u, 63u, 64u, 199u}) EXPECT_FALSE(d.packet(read10(lba, 1)).check()) << lba;
    EXPECT_EQ(d.packet(read10(200, 1)).key(), 5);
}

TEST(Atapi, SessionTablesRefused) {
    Scratch s;
    std::string iso = s.iso("small.iso", 100);
    // Covers an empty list, falling and equal starts, a start equal to the image's 100 frames, a
    // non-number and a negative number. A list may be turned down by the parser or when the drive
    // is attached, so the loop accepts a message from either step.
    for (const char* bad : {"sessions=", "sessions=10:5", "sessions=10:10", "sessions=100", "sessions=1:x",
                            "sessions=-1"}) {
        RunOptions o;
        std::vector<std::string> args = {"-kernel", "k", "-drive", std::string("media=cdrom,file=") + iso + "," + bad};
        std::string why = parse_options(args, o);
        if (why.empty()) why = Machine(o.machine).attach_drives();
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(Atapi, AudioPlayAdvancesInVirtualTime) {
    Scratch s;
    BinCue b = make_bincue(s, "disc");
    Drive d({"-drive", "media=cdrom,file=" + b.cue});
    d.settle();
    // Returns the absolute address and stores the audio status. The query is not free of effects:
    // a completed play is reported once, so an additional call would swallow the 0x13 expected
    // further down.
    auto position = [&](uint8_t& status) {
        Reply r = d.packet({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16});
        EXPECT_EQ(r.data.size(), 16u);
        status = r.data[1];
        return r.data.size() == 16 ? be32_at(r.data, 8) : 0;
    };
    uint8_t st;
    position(st);
    EXPECT_EQ(st, 0x15);
    uint32_t t3 = b.data_frames + b.audio1;
    // PLAY AUDIO MSF of track 3's first 150 frames (the end address is the last frame played).
    uint8_t m, sec, f, em, es, ef;
    cd_lba_to_msf(int32_t(t3), m, sec, f);
    // The end address is inclusive, so t3 + 149 plays 150 frames, which is two seconds at 75
    // frames per second.
    cd_lba_to_msf(int32_t(t3 + 149), em, es, ef);
    EXPECT_FALSE(d.packet({0x47, 0, 0, m, sec, f, em, es, ef}).check());
    EXPECT_EQ(position(st), t3);
    EXPECT_EQ(st, 0x11);
    d.p.wait(ps_per_second);
    EXPECT_EQ(position(st), t3 + 75);
    Reply r = d.packet({0x42, 2, 0x40, 1, 0, 0, 0, 0, 16});
    EXPECT_EQ(r.data[6], 3);                    // track
    EXPECT_EQ(r.data[7], 1);                    // index
    EXPECT_EQ(r.data[5] & 0x0f, 2);             // control: copy permitted
    EXPECT_EQ(r.data[13] * 4500 + r.data[14] * 75 + r.data[15], 75);   // relative MSF
    EXPECT_FALSE(d.packet({0x4b, 0, 0, 0, 0, 0, 0, 0, 0}).check());   // pause
    d.p.wait(ps_per_second);
    // Time passes while paused, but the position must hold. After the resume 75 frames are left,
    // so the wait of two seconds runs past the end and the position stops at t3 + 150, one behind
    // the last frame played.
    EXPECT_EQ(position(st), t3 + 75);
    EXPECT_EQ(st, 0x12);
    EXPECT_FALSE(d.packet({0x4b, 0, 0, 0, 0, 0, 0, 0, 1}).check());   // resume
    d.p.wait(2 * ps_per_second);
    EXPECT_EQ(position(st), t3 + 150);
    EXPECT_EQ(st, 0x13);                        // completed, told once
    position(st);
    EXPECT_EQ(st, 0x15);
    EXPECT_EQ(d.packet({0x4b, 0, 0, 0, 0, 0, 0, 0, 1}).key(), 5);     // nothing to resume
    // PLAY AUDIO(10) of the data track is refused.
    EXPECT_EQ(d.packet({0x45, 0, 0, 0, 0, 0, 0, 0, 10}).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x64, 0));
    // The catalogue number.
    r = d.packet({0x42, 0, 0x40, 2, 0, 0, 0, 0, 24});
    ASSERT_EQ(r.data.size(), 24u);
    // Bit 7 marks the number as valid, and the 13 digits after it must equal the CATALOG line
    // written by make_bincue.
    EXPECT_EQ(r.data[8] & 0x80, 0x80);
    EXPECT_EQ(std::string(r.data.begin() + 9, r.data.begin() + 22), "4006381333931");
}

TEST(Atapi, VolumeAndSpindownPages) {
    Scratch s;
    Drive d({"-drive", "media=cdrom,file=" + s.iso("a.iso", 10)});
    d.settle();
    Reply r = d.packet(mode_sense(0x0e, 24));
    ASSERT_EQ(r.data.size(), 24u);
    EXPECT_EQ(r.data[1], 22);
    EXPECT_EQ(r.data[8], 0x0e);
    EXPECT_EQ(r.data[9], 14);
    // The volumes of the four output ports are at page bytes 9, 11, 13 and 15, behind the
    // eight-byte header. The first two start at full volume, the others at zero.
    EXPECT_EQ((std::vector<uint8_t>{r.data[17], r.data[19], r.data[21], r.data[23]}), (std::vector<uint8_t>{255, 255, 0, 0}));
    Reply mask = d.packet(mode_sense(0x0e, 24, 1));
    EXPECT_EQ(mask.data[17], 0xff);
    std::vector<uint8_t> page = r.data;
    // The length field is meaningful in the reply to MODE SENSE but reserved in a MODE SELECT
    // list, so it is cleared before the page is sent back.
    page[0] = page[1] = 0;
    page[17] = 0x80;
    page[19] = 0x40;
    EXPECT_FALSE(d.packet({0x55, 0x10, 0, 0, 0, 0, 0, 0, 24}, 24, page).check());
    r = d.packet(mode_sense(0x0e, 24));
    EXPECT_EQ(r.data[17], 0x80);
    EXPECT_EQ(r.data[19], 0x40);
    // Spindown: the low nibble of page 0x0D byte 3.
    r = d.packet(mode_sense(0x0d, 16));
    ASSERT_EQ(r.data.size(), 16u);
    page = r.data;
    page[0] = page[1] = 0;
    page[11] = 0x05;
    EXPECT_FALSE(d.packet({0x55, 0x10, 0, 0, 0, 0, 0, 0, 16}, 16, page).check());
    EXPECT_EQ(d.packet(mode_sense(0x0d, 16)).data[11] & 0x0f, 5);
    // A page this drive does not have, and saved values.
    EXPECT_EQ(d.packet(mode_sense(0x07, 16)).key(), 5);
    EXPECT_EQ(d.packet(mode_sense(0x2a, 16, 3)).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x39, 0));
    // A parameter list whose page runs past its end.
    page[9] = 40;
    // The page now claims 40 bytes, while a 16-byte list has six left after the header and the
    // page's own two bytes. The drive has to refuse it rather than read on.
    EXPECT_EQ(d.packet({0x55, 0x10, 0, 0, 0, 0, 0, 0, 16}, 16, page).key(), 5);
}

TEST(Atapi, ChangerSlotsLoadAndMechanismStatus) {
    Scratch s;
    std::string a = s.iso("a.iso", 100), b = s.iso("b.iso", 200);
    Drive d({"-drive", "media=cdrom,slots=3,file1=" + a + ",file2=" + b});
    d.settle();
    Reply r = d.packet({0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 20});
    ASSERT_EQ(r.data.size(), 20u);
    EXPECT_EQ(r.data[0] & 0x1f, 0);
    EXPECT_EQ(r.data[5], 3);
    // The reply has an eight-byte header and four bytes per slot, so three slots add 12. Bit 7 of
    // each slot's first byte says whether it holds a disc: slots 0 and 1 do, slot 2 does not.
    EXPECT_EQ(r.data[6] << 8 | r.data[7], 12);
    EXPECT_EQ(r.data[8] & 0x80, 0x80);
    EXPECT_EQ(r.data[12] & 0x80, 0x80);
    EXPECT_EQ(r.data[16] & 0x80, 0);
    EXPECT_EQ(d.packet(mode_sense(0x2a, 28)).data[14] >> 5, 4);   // a changer mechanism
    // Slots count from 0 in the command but from 1 in the options, so slot 1 is file2 with its 200
    // frames. The capacity is read directly afterwards: this slot change is expected to raise no
    // unit attention.
    EXPECT_FALSE(d.packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 1}).check());
    EXPECT_EQ(be32_at(d.packet({0x25}).data, 0), 199u);
    EXPECT_EQ(d.packet({0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8}).data[0] & 0x1f, 1);
    EXPECT_FALSE(d.packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 2}).check());
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    EXPECT_EQ(d.sense_code(), Code(2, 0x3a, 1));
    EXPECT_EQ(d.packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 3}).key(), 5);   // no slot 3
    // The three-disc changers switch by TEST UNIT READY's byte 7.
    Drive t({"-drive", "media=cdrom,model=CD-ROM CDR-C3 G,file1=" + a + ",file3=" + b});
    t.settle();
    EXPECT_EQ(be32_at(t.packet({0x25}).data, 0), 99u);
    // Byte 7 names the slot, again from 0. Slot 1 was given no file, so the drive is not ready;
    // slot 2 is file3. This model refuses the separate load command, as the last check shows.
    EXPECT_EQ(t.packet({0x00, 0, 0, 0, 0, 0, 0, 1}).key(), 2);
    EXPECT_FALSE(t.packet({0x00, 0, 0, 0, 0, 0, 0, 2}).check());
    EXPECT_EQ(be32_at(t.packet({0x25}).data, 0), 199u);
    EXPECT_EQ(t.packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 1}).key(), 5);
}

TEST(Atapi, DvdStructuresOfADvdModel) {
    Scratch s;
    Drive d({"-drive", "media=cdrom,dvd=on,model=MATSHITADVD-ROM SR-8187,file=" + s.iso("a.iso", 500)});
    d.settle();
    EXPECT_EQ(d.packet(mode_sense(0x2a, 24)).data[10] & 0x08, 0x08);
    Reply r = d.packet({0xad, 0, 0, 0, 0, 0, 0, 0, 0, 20});
    ASSERT_EQ(r.data.size(), 20u);
    EXPECT_EQ(r.data[4], 0x01);
    EXPECT_EQ((r.data[6] >> 5) & 3, 0);   // one layer
    // The data area of a DVD starts at physical sector 0x30000, and the end is the last sector,
    // not one past it: 500 frames give an offset of 499.
    EXPECT_EQ(be32_at(r.data, 8), 0x30000u);
    EXPECT_EQ(be32_at(r.data, 12), 0x30000u + 499);
    EXPECT_EQ(d.packet({0xad, 0, 0, 0, 0, 0, 1, 0, 0, 20}).key(), 5);   // no layer 1
    r = d.packet({0xad, 0, 0, 0, 0, 0, 0, 3, 0, 255});
    ASSERT_GE(r.data.size(), 4u);
    unsigned len = r.data[0] << 8 | r.data[1];
    EXPECT_GE(len, 12u);
    EXPECT_LE(len, 188u);
    // The stated length leaves out the four-byte header. The next request allows 0x0804 bytes,
    // which is that header and 2048 bytes of data.
    EXPECT_EQ(r.data.size(), 4 + len);
    r = d.packet({0xad, 0, 0, 0, 0, 0, 0, 4, 0x08, 0x04});
    ASSERT_EQ(r.data.size(), 2052u);
    EXPECT_LE(r.data[0] << 8 | r.data[1], 2048);
    EXPECT_EQ(d.packet({0xad, 0, 0, 0, 0, 0, 0, 9, 0, 20}).key(), 5);
    // A CD-ROM drive has no such command; a DVD drive cannot read one from a CD.
    Drive c({"-drive", "media=cdrom,file=" + s.iso("b.iso", 10)});
    c.settle();
    EXPECT_EQ(c.packet({0xad, 0, 0, 0, 0, 0, 0, 0, 0, 20}).key(), 5);
    EXPECT_EQ(c.sense_code(), Code(5, 0x20, 0));
    BinCue b = make_bincue(s, "cd");
    Drive x({"-drive", "media=cdrom,dvd=on,file=" + b.cue});
    x.settle();
    EXPECT_EQ(x.packet({0xad, 0, 0, 0, 0, 0, 0, 0, 0, 20}).key(), 5);
    // The two refusals differ on purpose: 0x20 says that the drive does not know the command, 0x30
    // that it does but the disc is of the wrong kind.
    EXPECT_EQ(x.sense_code(), Code(5, 0x30, 2));
}

TEST(Atapi, EachInjectedFault) {
    Scratch s;
    std::string iso = s.iso("a.iso", 100);
    // Every block below gets a fresh machine with one fault. The looping drive is not settled,
    // because its unit attention does not go away however often it is fetched.
    auto drive = [&](const std::string& fault) {
        auto d = std::make_unique<Drive>(std::vector<std::string>{"-drive", "media=cdrom,file=" + iso + ",fault=" + fault});
        if (fault != "check-condition-loop") d->settle();
        return d;
    };
    {
        auto d = drive("short-mode-page");
        Reply r = d->packet(mode_sense(0x0e, 24));
        ASSERT_EQ(r.data.size(), 12u);
        EXPECT_EQ(r.data[1], 10);   // the page offset (10 - 14) falls before the buffer
    }
    {
        auto d = drive("oversized-mode-page");
        Reply r = d->packet(mode_sense(0x0e, 24));
        ASSERT_EQ(r.data.size(), 24u);
        EXPECT_EQ(r.data[1], 0xfe);
        EXPECT_EQ(d->packet(mode_sense(0x0e, 256)).data.size(), 256u);
    }
    {
        auto d = drive("toc-out-of-order");
        Reply r = d->packet(read_toc(0, false, 0, 12));
        EXPECT_GT(r.data[2], r.data[3]);
    }
    {
        auto d = drive("toc-out-of-range");
        Reply r = d->packet(read_toc(0, false, 0, 12));
        EXPECT_EQ(r.data[2], 1);
        EXPECT_EQ(r.data[3], 150);
    }
    {
        auto d = drive("odd-byte-count");
        Reply r = d->packet(read10(0, 32), 32768);
        // The first chunk is no multiple of 2048, yet the joined data must still be complete. The
        // fault shows with a request of 32 frames but not with 31, where the chunks are the usual
        // 32768 and 30720.
        EXPECT_EQ(r.chunks.front(), 2000u);
        EXPECT_EQ(r.data, file_bytes(iso, 0, 32 * 2048));
        r = d->packet(read10(0, 31), 32768);
        EXPECT_EQ(r.chunks, (std::vector<uint32_t>{32768, 30720}));
    }
    {
        // Frames before the marked one read; a READ reaching it announces 0 bytes and stalls.
        auto d = drive("empty-chunk:20");
        EXPECT_EQ(d->packet(read10(16, 4)).data, file_bytes(iso, 16 * 2048, 4 * 2048));
        // The command is sent by hand, since packet() would keep looping on a phase that announces
        // no bytes and never ends.
        std::vector<uint8_t> cdb = read10(18, 4);
        cdb.resize(12);
        d->p.out(Port::lcyl, 0xfe);
        d->p.out(Port::hcyl, 0xff);
        d->p.out(Port::status, 0xa0);
        d->wait_not_busy();
        for (int i = 0; i < 6; i++) d->p.put_word(uint16_t(cdb[2 * i] << 8 | cdb[2 * i + 1]));
        EXPECT_EQ(d->wait_not_busy(), 0x58);
        EXPECT_EQ(d->p.in(Port::nsect) & 3, 2);
        EXPECT_EQ(d->p.in(Port::lcyl) | d->p.in(Port::hcyl) << 8, 0);
        EXPECT_EQ(d->p.in(Port::status), 0x58);
        d->p.wait(ps_per_second);
        EXPECT_EQ(d->p.alt(), 0x58);
        // The status read above acknowledged the one interrupt. A second later DRQ still stands
        // and no new interrupt has come, so a driver gets out of this state only by its own
        // timeout.
        EXPECT_FALSE(d->irq());
    }
    {
        auto d = drive("check-condition-loop");
        for (int i = 0; i < 20; i++) EXPECT_EQ(d->packet({0x00}).key(), 6);
        EXPECT_EQ(d->packet(read10(0, 1)).key(), 6);
        // INQUIRY still answers while the unit attention persists, so a driver can identify the
        // drive.
        EXPECT_EQ(d->packet({0x12, 0, 0, 0, 36}).data.size(), 36u);
    }
    {
        auto d = drive("short-sense");
        d->packet({0xff});
        EXPECT_EQ(d->sense().size(), 14u);
    }
    {
        auto d = drive("no-door-lock");
        EXPECT_EQ(d->packet({0x1e, 0, 0, 0, 1}).key(), 5);
        EXPECT_EQ(d->sense_code(), Code(5, 0x24, 0));
        // As the lock was refused, it must not have taken effect: the eject goes through.
        EXPECT_FALSE(d->packet({0x1b, 0, 0, 0, 2}).check());
    }
    {
        auto d = drive("no-read-cd");
        EXPECT_EQ(d->packet(read_cd(0, 1, 0, 0xf8)).key(), 5);
        EXPECT_EQ(d->sense_code(), Code(5, 0x20, 0));
    }
    {
        auto d = drive("no-disc-info");
        EXPECT_EQ(d->packet({0x51, 0, 0, 0, 0, 0, 0, 0, 2}).key(), 5);
        EXPECT_EQ(d->packet({0x52, 1, 0, 0, 0, 1, 0, 0, 8}).key(), 5);
        // READ TOC still gives the lead-out, so a driver without disc information has another way
        // to find the end of the disc.
        EXPECT_FALSE(d->packet(read_toc(0, false, 0xaa, 12)).check());
    }
}

TEST(Atapi, BcdDrivesSendBcdAddresses) {
    Scratch s;
    // 2:10:05 of the kernel's example: LBA (2 * 60 + 10) * 75 + 5 - 150.
    uint32_t frames = (2 * 60 + 10) * 75 + 5 - 150;
    Drive d({"-drive", "media=cdrom,model=NEC CD-ROM DRIVE:260,firmware=1.01,file=" + s.iso("a.iso", frames)});
    d.settle();
    Reply r = d.packet(read_toc(0, true, 0xaa, 12));
    ASSERT_EQ(r.data.size(), 12u);
    // The image has 9605 frames, and with the offset of 150 the lead-out is at 9755, or 02:10:05.
    // The middle byte tells the encodings apart: BCD gives 0x10 where binary would give 0x0a.
    EXPECT_EQ((std::vector<uint8_t>(r.data.begin() + 9, r.data.end())), (std::vector<uint8_t>{0x02, 0x10, 0x05}));
}

TEST(Atapi, HostMediaEventsHonourTheDoorLock) {
    Scratch s;
    std::string a = s.iso("a.iso", 100), b = s.iso("b.iso", 300);
    Drive d({"-drive", "media=cdrom,file=" + a, "-media-event", "1:hda:eject", "-media-event", "2:hda:eject",
             "-media-event", "3:hda:insert=" + b, "-media-event", "4:hda:open-tray", "-media-event", "5:hda:close"});
    d.settle();
    CdromDrive* cd = d.m->cdrom(IdeDriveConfig::Interface::gayle, 0, 0);
    ASSERT_NE(cd, nullptr);
    EXPECT_FALSE(d.packet({0x1e, 0, 0, 0, 1}).check());
    // The small extra carries the clock past the event at one second. The waits that follow are
    // one second each and keep that margin.
    d.p.wait(ps_per_second + 1000);
    EXPECT_EQ(cd->eject_refusals(), 1u);   // locked: the first eject is refused
    EXPECT_FALSE(d.packet({0x00}).check());
    EXPECT_FALSE(d.packet({0x1e, 0, 0, 0, 0}).check());
    d.p.wait(ps_per_second);
    EXPECT_TRUE(cd->tray_open());
    // A change made by the host is reported first as a unit attention and then as not ready, so
    // the order of these two checks matters. The same pair appears again for the open-tray event
    // below.
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    EXPECT_EQ(d.sense_code(), Code(2, 0x3a, 2));
    d.p.wait(ps_per_second);
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    EXPECT_EQ(be32_at(d.packet({0x25}).data, 0), 299u);
    d.p.wait(ps_per_second);
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    d.p.wait(ps_per_second);
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    EXPECT_FALSE(d.packet({0x00}).check());
    // Opening and closing the tray keeps the disc, so the capacity is still that of the second
    // image.
    EXPECT_EQ(be32_at(d.packet({0x25}).data, 0), 299u);
}

TEST(Atapi, RemovableDiskCommandsAndWriteProtection) {
    Scratch s;
    std::string img = s.iso("zip.img", 1024);   // 4096 blocks of 512 bytes
    Drive d({"-drive", "media=atapi-disk,file=" + img});
    std::vector<uint16_t> w = d.identify_packet();
    EXPECT_EQ(w[0] & 0xff80, 0x8080);          // packet protocol, direct access, removable
    EXPECT_NE((w[0] >> 5) & 3, 3);
    d.settle();
    Reply r = d.packet({0x23, 0, 0, 0, 0, 0, 0, 0, 255});
    ASSERT_GE(r.data.size(), 12u);
    // A four-byte header whose last byte is the list length comes first, and the descriptors
    // behind it have eight bytes each. The first one gives the block count, the disk's state in
    // the low two bits of byte 8, and the block size.
    EXPECT_EQ(r.data[3] % 8, 0);
    EXPECT_EQ(be32_at(r.data, 4), 4096u);
    EXPECT_EQ(r.data[8] & 3, 2);               // formatted
    EXPECT_EQ(r.data[10] << 8 | r.data[11], 512);
    r = d.packet(mode_sense(0x05, 40));
    ASSERT_EQ(r.data.size(), 40u);
    EXPECT_EQ(r.data[3] & 0x80, 0);
    const uint8_t* pg = r.data.data() + 8;
    // Cylinders, heads and sectors per track must multiply to the exact capacity, so that a driver
    // using the geometry reaches every block and no more.
    EXPECT_EQ((pg[8] << 8 | pg[9]) * pg[4] * pg[5], 4096);
    EXPECT_EQ(pg[6] << 8 | pg[7], 512);
    EXPECT_EQ(d.packet(mode_sense(0x1b, 20)).data[10] & 0x40, 0x40);
    // Blocks written reach the image, and read back.
    std::vector<uint8_t> data(4 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 13);
    r = d.packet({0x2a, 0, 0, 0, 0, 10, 0, 0, 4}, 0xfc00, data);
    EXPECT_FALSE(r.check());
    // The image is compared while the machine still runs, so written blocks must have reached the
    // file by the time the command completes.
    EXPECT_EQ(file_bytes(img, 10 * 512, data.size()), data);
    EXPECT_EQ(d.packet(read10(10, 4), 0xfc00).data, data);
    EXPECT_EQ(d.packet(read10(4095, 2)).key(), 5);
    // Locked: no eject.
    EXPECT_FALSE(d.packet({0x1e, 0, 0, 0, 1}).check());
    EXPECT_EQ(d.packet({0x1b, 0, 0, 0, 2}).key(), 5);
    // A write-protected disk.
    Drive p({"-drive", "media=atapi-disk,protect=on,file=" + img});
    p.settle();
    EXPECT_EQ(p.packet(mode_sense(0x05, 40)).data[3] & 0x80, 0x80);
    EXPECT_EQ(p.packet({0x2a, 0, 0, 0, 0, 10, 0, 0, 1}, 0xfc00, data).key(), 7);
    EXPECT_EQ(p.sense_code(), Code(7, 0x27, 0));
    // No disk.
    Drive e({"-drive", "media=atapi-disk"});
    e.settle();
    EXPECT_EQ(e.packet({0x00}).key(), 2);
    // Unlike commands that need the medium, this one returns data from an empty drive, with state
    // 3 saying that there is no disk.
    r = e.packet({0x23, 0, 0, 0, 0, 0, 0, 0, 255});
    EXPECT_EQ(r.data[8] & 3, 3);
}

TEST(Atapi, FormatUnitReportsProgressInTheSense) {
    Scratch s;
    // 720 frames of 2048 bytes make 2880 blocks of 512, the count that the format list below must
    // match.
    std::string img = s.iso("ls.img", 2880 / 4);
    Drive d({"-drive", "media=atapi-disk,formatted=off,file=" + img});
    d.settle();
    EXPECT_EQ(d.packet({0x23, 0, 0, 0, 0, 0, 0, 0, 255}).data[8] & 3, 1);   // unformatted
    EXPECT_EQ(d.packet(read10(0, 1)).key(), 3);
    // The list asks for 0x0b40 = 2880 blocks of 0x0200 = 512 bytes. The second byte includes the
    // immediate bit, so the command returns at once and the formatting goes on in the background.
    std::vector<uint8_t> list = {0, 0xa2, 0, 8, 0, 0, 0x0b, 0x40, 0, 0, 2, 0};
    Reply r = d.packet({0x04, 0x17, 0, 0, 0, 0}, 12, list);
    EXPECT_FALSE(r.check());
    EXPECT_EQ(d.p.alt() & 0x10, 0);            // seek complete stays clear while it formats
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    EXPECT_EQ(d.packet({0x1e, 0, 0, 0, 1}).key(), 2);   // nor does it take the door lock
    std::vector<uint8_t> sense = d.packet({0x03, 0, 0, 0, 255}).data;
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x04);
    // Bit 7 of byte 15 marks the progress as valid. Bytes 16 and 17 hold it as a fraction of
    // 65536.
    EXPECT_EQ(sense[15] & 0x80, 0x80);
    unsigned early = sense[16] << 8 | sense[17];
    d.p.wait(ps_per_second);
    sense = d.packet({0x03, 0, 0, 0, 255}).data;
    unsigned later = sense[16] << 8 | sense[17];
    EXPECT_GT(later, early);
    // Half of the range after one second means that the format takes about two. The tolerance of
    // 0x800, about 3 percent, covers the time spent by the commands in between; the next wait adds
    // 1.1 seconds and so passes the end.
    EXPECT_NEAR(double(later), 0x8000, 0x800);
    d.p.wait(ps_per_second + 100000 * us);
    EXPECT_EQ(d.p.alt() & 0x10, 0x10);
    EXPECT_FALSE(d.packet({0x00}).check());
    EXPECT_FALSE(d.packet({0x1e, 0, 0, 0, 1}).check());
    EXPECT_EQ(d.packet({0x23, 0, 0, 0, 0, 0, 0, 0, 255}).data[8] & 3, 2);
    // Formatting clears the disk: the numbered pattern written by iso() is gone.
    EXPECT_EQ(d.packet(read10(5, 1)).data, std::vector<uint8_t>(512, 0));
    // A list that does not fit the disk.
    list[7] = 0x41;
    // The count is now 2881, one block more than the disk has.
    EXPECT_EQ(d.packet({0x04, 0x17, 0, 0, 0, 0}, 12, list).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x26, 0));
}

TEST(Atapi, ZipAndClikQuirks) {
    Scratch s;
    std::string img = s.iso("z.img", 1024);
    Drive z({"-drive", "media=atapi-disk,model=IOMEGA ZIP 100 ATAPI,file=" + img});
    // Has to be set before settle(), because this model loses command bytes that come too soon
    // after DRQ, and packet() would otherwise send them at once.
    z.packet_wait = 30000 * us;
    z.settle();
    // Command bytes sent at once after DRQ are lost; three jiffies later they are taken.
    z.p.out(Port::lcyl, 0);
    z.p.out(Port::hcyl, 0);
    z.p.out(Port::status, 0xa0);
    z.wait_not_busy();
    for (int i = 0; i < 6; i++) z.p.put_word(0);
    z.p.wait(100 * us);
    EXPECT_EQ(z.p.alt() & 0x08, 0x08);         // still waiting for its packet
    z.p.wait(30000 * us);
    for (int i = 0; i < 6; i++) z.p.put_word(0);
    z.wait_not_busy();
    // The second packet was taken: DRQ and the error bit are both clear. Its twelve zero bytes are
    // a TEST UNIT READY.
    EXPECT_EQ(z.p.alt() & 0x09, 0);
    Drive c({"-drive", "media=atapi-disk,model=IOMEGA Clik! 40,file=" + img});
    c.settle();
    EXPECT_EQ(c.packet({0x23, 0, 0, 0, 0, 0, 0, 0, 255}).data[8] & 3, 1);   // its disk shows as unformatted
    // The reported state does not stop reads on this model, so it must not be treated as a disk
    // that cannot be used.
    EXPECT_FALSE(c.packet(read10(0, 1)).check());
    EXPECT_EQ(c.packet({0x1e, 0, 0, 0, 1}).key(), 5);
    EXPECT_EQ(c.packet({0x1b, 0, 0, 0, 2}).key(), 5);
}

TEST(Atapi, RemovableDiskMediaEvents) {
    Scratch s;
    std::string a = s.iso("a.img", 256), b = s.iso("b.img", 512);
    Drive d({"-drive", "media=atapi-disk,file=" + a, "-media-event", "1:hda:eject", "-media-event", "2:hda:insert=" + b});
    d.settle();
    d.p.wait(ps_per_second + 1000);
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    d.p.wait(ps_per_second);
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    // The second image has 512 frames, which are 2048 blocks of 512 bytes, so the last address is
    // 2047.
    EXPECT_EQ(be32_at(d.packet({0x25}).data, 0), 2047u);
}

TEST(Atapi, SpinUpAndBackgroundFormatFaults) {
    Scratch s;
    std::string iso = s.iso("a.iso", 20);
    // The media event names its drive by interface, channel and unit, and that drive appears in a
    // later option, so event targets have to be resolved after the whole command line is read.
    Drive d({"-drive", "media=cdrom,fault=becoming-ready,file=" + iso, "-media-event", "3:buddha/0/0:insert=" + iso,
             "-drive", "media=cdrom,if=buddha"});
    EXPECT_EQ(d.packet({0x00}).key(), 6);
    // The unit attention is reported before the spin-up state. One second later the drive must be
    // ready without further help.
    EXPECT_EQ(d.packet({0x00}).key(), 2);
    EXPECT_EQ(d.sense_code(), Code(2, 0x04, 0x01));
    d.p.wait(ps_per_second);
    EXPECT_FALSE(d.packet({0x00}).check());
    Drive f({"-drive", "media=cdrom,fault=formatting,file=" + iso});
    f.settle();
    EXPECT_EQ(f.packet({0x00}).key(), 2);
    // The progress is laid out as for a FORMAT UNIT on a removable disk. Here, however, reads
    // succeed although the drive calls itself not ready.
    std::vector<uint8_t> sense = f.sense();
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x04);
    EXPECT_EQ(sense[15] & 0x80, 0x80);
    EXPECT_FALSE(f.packet(read10(0, 1)).check());   // the disc reads meanwhile
}

#ifdef BCHUNK
TEST(Atapi, TracksReadBackAsBchunkSplitsThem) {
    Scratch s;
    BinCue b = make_bincue(s, "disc");
    std::string cmd = std::string(BCHUNK) + " -w " + b.bin + " " + b.cue + " " + s.path("out") + " > /dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    Drive d({"-drive", "media=cdrom,file=" + b.cue});
    d.settle();
    // Returns the file without its first skip bytes. A missing or too short file gives an empty
    // vector, so the comparison fails instead of the iterator running past the end.
    auto whole = [](const std::string& path, size_t skip) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> v(std::istreambuf_iterator<char>(in), {});
        return v.size() >= skip ? std::vector<uint8_t>(v.begin() + long(skip), v.end()) : std::vector<uint8_t>{};
    };
    Reply r = d.packet(read10(0, uint16_t(b.data_frames)), 32768);
    EXPECT_EQ(r.data, whole(s.path("out01.iso"), 0));
    // Audio from each track's INDEX 01 to the next track, after the WAV header.
    uint32_t t2 = b.data_frames + 75, t3 = b.data_frames + b.audio1, end = t3 + b.audio2;
    // Track 2 is read from INDEX 01 at 375 up to track 3 at 600, 225 frames, so the pregap is left
    // out as it is in the tool's file.
    r = d.packet(read_cd(t2, t3 - t2, 1, 0x10), 65534);
    EXPECT_EQ(r.data, whole(s.path("out02.wav"), 44));
    r = d.packet(read_cd(t3, end - t3, 1, 0x10), 65534);
    EXPECT_EQ(r.data, whole(s.path("out03.wav"), 44));
}
#endif
