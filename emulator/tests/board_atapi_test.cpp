// The ATAPI CD-ROM drive behind the IDE interfaces, driven through the bus as the kernel's
// drivers drive it: the probe and IDENTIFY PACKET DEVICE, the packet protocol's phases and
// byte-count limits, the command set over ISO and BIN/CUE discs, the tray, the lock and
// media-change sense, host media events and each injected fault.
#include <gtest/gtest.h>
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
    static void frame(uint8_t* b, uint32_t n, unsigned size) {
        for (int i = 0; i < 4; i++) b[i] = uint8_t(n >> (24 - 8 * i));
        for (unsigned i = 4; i < size; i++) b[i] = uint8_t(n * 7 + i);
    }
};

std::vector<uint8_t> file_bytes(const std::string& path, uint64_t at, size_t n) {
    std::vector<uint8_t> b(n);
    FILE* f = fopen(path.c_str(), "rb");
    fseeko(f, off_t(at), SEEK_SET);
    EXPECT_EQ(fread(b.data(), 1, n, f), n);
    fclose(f);
    return b;
}

struct Reply {
    std::vector<uint8_t> data;
    std::vector<uint32_t> chunks;   // byte counts the drive announced
    uint8_t status = 0, error = 0, reason = 0;
    bool check() const { return status & 0x01; }
    uint8_t key() const { return error >> 4; }
};

// One drive on the A4000's channel, with the kernel's order of register writes.
struct Drive {
    std::unique_ptr<Machine> m;
    Port p;
    unsigned unit = 0;

    explicit Drive(std::vector<std::string> args, unsigned unit_ = 0, uint32_t base = 0xdd2020, uint32_t control = 0xdd303a)
        : m(make(args)), p{*m, base, control}, unit(unit_) {
        m->paula.write_intena(0xc008);
        p.ctl(0x08);
        p.out(Port::select, uint8_t(0xa0 | unit << 4));
    }
    static std::unique_ptr<Machine> make(std::vector<std::string> args) {
        RunOptions o;
        args.insert(args.begin(), {"-kernel", "k"});
        EXPECT_EQ(parse_options(args, o), "");
        auto m = std::make_unique<Machine>(o.machine);
        EXPECT_EQ(m->attach_drives(), "");
        return m;
    }
    bool irq() { return p.in(0x1000) & 0x80; }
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
        cdb.resize(12);
        Reply r;
        p.out(Port::error, 0);
        p.out(Port::nsect, 0);
        p.out(Port::sector, 0);
        p.out(Port::lcyl, uint8_t(limit));
        p.out(Port::hcyl, uint8_t(limit >> 8));
        p.out(Port::status, 0xa0);
        uint8_t s = wait_not_busy();
        EXPECT_EQ(s & 0x08, 0x08) << "no DRQ for the packet";
        EXPECT_EQ(p.in(Port::nsect) & 3, 1) << "CoD=1, IO=0 for the packet";
        for (int i = 0; i < 6; i++) p.put_word(uint16_t(cdb[2 * i] << 8 | cdb[2 * i + 1]));
        size_t sent = 0;
        for (int guard = 0; guard < 100000; guard++) {
            s = wait_not_busy();
            if (!(s & 0x08)) break;
            EXPECT_TRUE(irq()) << "a data phase without an interrupt";
            uint8_t reason = p.in(Port::nsect) & 3;
            uint32_t count = p.in(Port::lcyl) | p.in(Port::hcyl) << 8;
            p.in(Port::status);
            r.chunks.push_back(count);
            if (reason == 2) {
                for (uint32_t i = 0; i < (count + 1) / 2; i++) {
                    uint16_t w = p.word();
                    r.data.push_back(uint8_t(w >> 8));
                    if (2 * i + 1 < count) r.data.push_back(uint8_t(w));
                }
            } else if (reason == 0) {
                for (uint32_t i = 0; i < (count + 1) / 2; i++) {
                    uint8_t a = sent < out.size() ? out[sent] : 0, b = sent + 1 < out.size() ? out[sent + 1] : 0;
                    sent += 2;
                    p.put_word(uint16_t(a << 8 | b));
                }
            } else {
                ADD_FAILURE() << "reason " << int(reason) << " in a data phase";
                break;
            }
        }
        EXPECT_TRUE(irq()) << "no interrupt at the status phase";
        r.reason = p.in(Port::nsect);
        r.error = p.in(Port::error);
        r.status = p.in(Port::status);
        EXPECT_EQ(r.reason & 3, 3) << "CoD=1, IO=1 at the status phase";
        return r;
    }
    // The sense of the last failed command, as REQUEST SENSE gives it.
    std::vector<uint8_t> sense() { return packet({0x03, 0, 0, 0, 18}).data; }
    std::tuple<int, int, int> sense_code() {
        std::vector<uint8_t> s = sense();
        if (s.size() < 14) return {-1, -1, -1};
        return {s[2] & 0x0f, s[12], s[13]};
    }
    // Clears the power-on unit attention.
    void settle() {
        for (int i = 0; i < 4 && packet({0x00}).check(); i++) sense();
    }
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

std::vector<uint8_t> read10(uint32_t lba, uint16_t count) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(count >> 8),
            uint8_t(count)};
}

std::vector<uint8_t> read_toc(unsigned format, bool msf, unsigned track, uint16_t alloc) {
    return {0x43, uint8_t(msf ? 2 : 0), 0, 0, 0, 0, uint8_t(track), uint8_t(alloc >> 8), uint8_t(alloc),
            uint8_t(format << 6)};
}

std::vector<uint8_t> mode_sense(uint8_t page, uint16_t alloc, unsigned control = 0) {
    return {0x5a, 0, uint8_t(page | control << 6), 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc)};
}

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
        EXPECT_EQ(d.p.in(Port::status) & 0x01, 0x01);
        EXPECT_EQ(d.p.in(Port::error), 0x04);
        EXPECT_EQ(d.p.in(Port::lcyl), 0x14);
        EXPECT_EQ(d.p.in(Port::hcyl), 0xeb);
        std::vector<uint16_t> w = d.identify_packet();
        EXPECT_EQ(w[0], 0x8000 | 5 << 8 | 0x80 | bits << 5);
        std::string model;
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
    EXPECT_EQ(r.chunks, (std::vector<uint32_t>{32768, 8192}));
    EXPECT_EQ(r.data, file_bytes(iso, 3 * 2048, 20 * 2048));
    r = d.packet(read10(0, 2), 3000);
    EXPECT_EQ(r.chunks, (std::vector<uint32_t>{2048, 2048}));
    r = d.packet(read10(0, 1), 1000);
    EXPECT_EQ(r.chunks, (std::vector<uint32_t>{1000, 1000, 48}));
    EXPECT_EQ(r.data, file_bytes(iso, 0, 2048));
    // Past the end: 05/21; no data phase.
    r = d.packet(read10(99, 2), 32768);
    EXPECT_TRUE(r.check());
    EXPECT_TRUE(r.chunks.empty());
    EXPECT_EQ(d.sense_code(), Code(5, 0x21, 0));
    EXPECT_EQ(d.packet({0xff}).key(), 5);
    EXPECT_EQ(d.sense_code(), Code(5, 0x20, 0));
}

TEST(Atapi, CdromOptionPutsTheDriveOnTheDoublersChannel) {
    Scratch s;
    Drive d({"-cdrom", s.iso("a.iso", 10)});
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
    EXPECT_EQ(be32_at(r.data, 0), 999u);
    EXPECT_EQ(be32_at(r.data, 4), 2048u);
    r = d.packet(read_toc(0, false, 0, 12));
    ASSERT_EQ(r.data.size(), 12u);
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
    EXPECT_TRUE(d.packet(read_toc(0, false, 2, 100)).check());
    r = d.packet(read_toc(1, true, 0, 12));
    ASSERT_EQ(r.data.size(), 12u);
    EXPECT_EQ(r.data[1], 10);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 1);
    EXPECT_EQ(r.data[10], 2);     // 00:02:00
    r = d.packet(mode_sense(0x2a, 24));
    ASSERT_EQ(r.data.size(), 24u);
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
    EXPECT_EQ(e.packet({0x00}).key(), 2);
    EXPECT_EQ(e.sense_code(), Code(2, 0x3a, 0x01));
}
