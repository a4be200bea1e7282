// The floppy controller through the machine's registers: drive identification on the CIA
// lines, the drive's inputs, whole-track DMA reads decoded here by the track rules and
// compared with the image file, and written tracks landing in the file.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include "board/machine.h"
#include "board/mfm_track.h"

using namespace ruze;

namespace {

constexpr uint32_t cia_a_pra = 0xbfe001, cia_b_prb = 0xbfd100, cia_b_ddrb = 0xbfd300;
constexpr uint32_t buffer = 0x10000;    // chip-RAM bus address of the raw track
constexpr Picoseconds ms = ps_per_second / 1000;
// Both sizes follow from the track layout. A read takes 14716 bytes, one 12668-byte turn of the
// circle and 2048 more, so a sector at the seam still comes in whole. A write takes 415 gap longs
// (1660 bytes), 11 sectors of 1088 bytes and a 2-byte tail: 1660 + 11968 + 2 = 13630.
constexpr size_t dd_read_bytes = 14716, dd_write_bytes = 13630;

// The k >> 8 term sets the two halves of a block apart, since k * 13 repeats every 256 bytes: in
// block 0, k = 0 gives 1 and k = 256 gives 2. Blocks 256 apart hold the same bytes.
uint8_t pattern(unsigned block, unsigned k) { return uint8_t(block * 7 + k * 13 + (k >> 8) + 1); }

std::vector<uint8_t> make_disk(size_t blocks) {
    std::vector<uint8_t> d(blocks * 512);
    for (size_t b = 0; b < blocks; b++)
        for (unsigned k = 0; k < 512; k++) d[b * 512 + k] = pattern(unsigned(b), k);
    return d;
}

// A file that can't be opened comes back as an empty vector, so a comparison with the expected
// disk fails rather than the helper.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The Amiga track rules, written out here apart from the emulator's coder.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Data bits sit on the even bit positions. A clock bit between them is 1 only when both
// neighbouring data bits are 0. Bit 31 has its left neighbour in the long written before, so it is
// first taken as 1 and then cleared if `before` ended in a 1. With v = 0 the result is 0xaaaaaaaa
// after an even long and 0x2aaaaaaa after an odd one.
uint32_t mfm_long(uint32_t v, uint32_t before) {
    v &= 0x55555555;
    uint32_t w = v ^ 0x55555555;
    uint32_t out = v | (((w >> 1) | 0x80000000) & (w << 1));
    if (before & 1) out &= 0x7fffffff;
    return out;
}
// Folding the XOR onto the even bits gives the same value as XORing the odd and even halves
// separately, as they lie on the track. The header 0xff00000b with an empty label sums to
// 0x00000004.
uint32_t sum(const uint32_t* l, unsigned n) {
    uint32_t x = 0;
    for (unsigned k = 0; k < n; k++) x ^= l[k];
    return (x ^ (x >> 1)) & 0x55555555;
}

// Encoded longs in track order. Each new long needs the last one for its first clock bit, so
// fields must be appended in the order they lie on the track. odd_even puts the odd bits of all n
// longs first, then the even bits of all n, so a block of 4 is laid out differently from 4 blocks
// of 1.
struct Longs {
    std::vector<uint32_t> v;
    void raw(uint32_t x) { v.push_back(x); }
    void odd_even(const uint32_t* d, unsigned n) {
        for (unsigned k = 0; k < n; k++) v.push_back(mfm_long(d[k] >> 1, v.empty() ? 0 : v.back()));
        for (unsigned k = 0; k < n; k++) v.push_back(mfm_long(d[k], v.back()));
    }
};

// Builds what a driver hands to write DMA: a gap, eleven sectors in ascending order and a closing
// word. `sectors` must hold 11 * 512 bytes.
std::vector<uint8_t> amiga_write_image(unsigned track, const uint8_t* sectors) {
    Longs o;
    for (int k = 0; k < 415; k++) o.raw(0xaaaaaaaa);
    for (unsigned s = 0; s < 11; s++) {
        // The long before the syncs continues the previous sector's last bit: after a 1 its
        // leading clock bit has to go, or two 1 bits would stand side by side.
        o.raw(o.v.back() & 1 ? 0x2aaaaaaa : 0xaaaaaaaa);
        o.raw(0x44894489);
        // Format byte, track, sector, and the sectors left up to the gap: track 3, sector 2 gives
        // 0xff030209. The four zero longs are the label, which the header checksum covers too.
        uint32_t hdr[5] = {0xff000000u | track << 16 | s << 8 | (11 - s), 0, 0, 0, 0};
        uint32_t data[128];
        for (unsigned k = 0; k < 128; k++) data[k] = be32(sectors + s * 512 + 4 * k);
        uint32_t hs = sum(hdr, 5), ds = sum(data, 128);
        // From here the field order and the split of the label as one block of 4 fix the word
        // offsets amiga_read uses: header at 0, label at 4, sums at 20 and 24, data at 28, 540
        // words in all.
        o.odd_even(hdr, 1);
        o.odd_even(hdr + 1, 4);
        o.odd_even(&hs, 1);
        o.odd_even(&ds, 1);
        o.odd_even(data, 128);
    }
    std::vector<uint8_t> bytes;
    for (uint32_t l : o.v)
        for (int b = 3; b >= 0; b--) bytes.push_back(uint8_t(l >> (8 * b)));
    // One more word after the last sector, with its first clock bit again chosen by the bit before
    // it.
    uint16_t tail = o.v.back() & 1 ? 0x2aa8 : 0xaaa8;
    bytes.push_back(uint8_t(tail >> 8));
    bytes.push_back(uint8_t(tail));
    return bytes;
}

// Sectors of `track` found in a raw read buffer, by sector number; a header that fails its
// checksum or names another track is reported in `errors`.
std::map<unsigned, std::vector<uint8_t>> amiga_read(const std::vector<uint8_t>& raw, unsigned track, std::string& errors) {
    std::map<unsigned, std::vector<uint8_t>> found;
    size_t words = raw.size() / 2;
    auto word = [&](size_t i) { return uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]); };
    auto lw = [&](size_t i) { return uint32_t(word(i)) << 16 | word(i + 1); };
    // Joins a value from its two halves, given the word offsets of the odd and the even long. The
    // masks drop the clock bits, so wrong clocks go unnoticed here.
    auto dec = [&](size_t odd, size_t even) { return (lw(odd) & 0x55555555) << 1 | (lw(even) & 0x55555555); };
    for (size_t i = 0; i < words; i++) {
        if (word(i) != 0x4489) continue;
        while (i < words && word(i) == 0x4489) i++;
        // A sector cut off by the end of the buffer ends the scan, as any later one would have
        // even less room. It is not an error: a read longer than the circle usually ends inside a
        // sector.
        if (i + 540 > words) break;
        uint32_t hdr[5] = {dec(i, i + 2)};
        for (unsigned k = 0; k < 4; k++) hdr[1 + k] = dec(i + 4 + 2 * k, i + 12 + 2 * k);
        uint32_t hs = dec(i + 20, i + 22), ds = dec(i + 24, i + 26);
        // After a bad header the scan goes on to the next sync word. An error can be listed more
        // than once, because the read passes some sectors twice.
        if (hs != sum(hdr, 5)) { errors += "header "; continue; }
        if (((hdr[0] >> 16) & 0xff) != track) { errors += "track "; continue; }
        uint32_t data[128];
        std::vector<uint8_t> bytes;
        for (unsigned k = 0; k < 128; k++) {
            data[k] = dec(i + 28 + 2 * k, i + 28 + 256 + 2 * k);
            for (int b = 3; b >= 0; b--) bytes.push_back(uint8_t(data[k] >> (8 * b)));
        }
        if (ds != sum(data, 128)) { errors += "data "; continue; }
        // A sector met twice keeps the later copy.
        found[(hdr[0] >> 8) & 0xff] = bytes;
        // With the loop's own step this moves 540 words on, just past the sector's data.
        i += 539;
    }
    return found;
}

// Polynomial 0x1021, high bit first. The running value goes in and comes out, so a field can be
// summed in pieces, as field_crc does with the mark and then the data.
uint16_t crc16(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = uint16_t((crc << 1) ^ (crc & 0x8000 ? 0x1021 : 0));
    }
    return crc;
}

// The MS-DOS track rules: sync runs, the ID and data marks, bytes in the data cells, CRCs
// over the three 0xA1 syncs, the mark and the field.
std::map<unsigned, std::vector<uint8_t>> dos_read(const std::vector<uint8_t>& raw, unsigned track, std::string& errors) {
    std::map<unsigned, std::vector<uint8_t>> found;
    size_t words = raw.size() / 2;
    auto word = [&](size_t i) { return uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]); };
    // Takes the data bits from the even positions and ignores the clocks: 0x5554 gives 0xfe, the
    // ID mark, and 0x5545 gives 0xfb, the data mark. The sync 0x4489 reads as 0xa1, which is why
    // the CRC starts with three of those.
    auto byte = [&](size_t i) {
        uint8_t b = 0;
        for (int k = 7; k >= 0; k--) b = uint8_t(b << 1 | ((word(i) >> (2 * k)) & 1));
        return b;
    };
    auto field_crc = [](uint8_t mark, const uint8_t* p, size_t n) {
        const uint8_t head[4] = {0xa1, 0xa1, 0xa1, mark};
        return crc16(crc16(0xffff, head, 4), p, n);
    };
    for (size_t i = 0; i + 600 < words; i++) {
        if (word(i) != 0x4489) continue;
        while (word(i) == 0x4489) i++;
        // A sync run before a data mark is passed over here. This also skips the data of a sector
        // whose ID was rejected.
        if (word(i) != 0x5554) continue;
        uint8_t id[6];
        for (int k = 0; k < 6; k++) id[k] = byte(i + 1 + k);
        if (field_crc(0xfe, id, 4) != (id[4] << 8 | id[5])) { errors += "id-crc "; continue; }
        // Cylinder, side and size code, where 2 stands for 512 bytes. Track 5 must read as
        // cylinder 2, side 1.
        if (id[0] != track / 2 || id[1] != track % 2 || id[3] != 2) { errors += "id "; continue; }
        // Past the mark and the six ID bytes, then over the gap to the next sync run, which has to
        // lead to this sector's data mark.
        size_t j = i + 7;
        while (j < words && word(j) != 0x4489) j++;
        while (j < words && word(j) == 0x4489) j++;
        if (j + 515 > words || word(j) != 0x5545) break;
        std::vector<uint8_t> data(514);
        for (int k = 0; k < 514; k++) data[k] = byte(j + 1 + k);
        if (field_crc(0xfb, data.data(), 512) != (data[512] << 8 | data[513])) { errors += "data-crc "; continue; }
        data.resize(512);
        // Sector numbers on the disk count from 1, the map's keys from 0.
        found[id[2] - 1u] = data;
        i = j + 514;
    }
    return found;
}

// Fixture for a whole machine with image files in a directory of its own. The tests work the
// drives through CIA and custom-chip registers, and time passes only through wait(), or while the
// processor runs. The select, motor, step and status lines are active low, so 0xff on port B means
// nothing is selected.
class Floppy : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ruze-floppy-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        // The machine goes first, so that the images are still there while its drives are taken
        // down.
        m_.reset();
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string image(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a drive opens it. Using a name again overwrites the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        files_.push_back(path);
        return path;
    }
    void start(MachineConfig c) {
        m_ = std::make_unique<Machine>(c);
        // A failed ASSERT in a helper leaves only the helper; the test body goes on.
        ASSERT_EQ(m_->attach_drives(), "");
        put(cia_b_ddrb, 1, 0xff);
        prb(0xff);
    }
    void start_with(const std::string& file, bool wp = false) {
        MachineConfig c;
        c.floppies[0].medium.file = file;
        c.floppies[0].medium.write_protected = wp;
        start(c);
    }
    void put(uint32_t pa, unsigned size, uint64_t v) { ASSERT_TRUE(m_->bus.write(pa, size, v)); }
    uint64_t get(uint32_t pa, unsigned size) {
        uint64_t v = 0;
        EXPECT_TRUE(m_->bus.read(pa, size, v));
        return v;
    }
    void prb(uint8_t v) { put(cia_b_prb, 1, v); }
    uint8_t pra() { return uint8_t(get(cia_a_pra, 1)); }
    void custom(uint32_t reg, uint16_t v) { put(0xdff000 + reg, 2, v); }
    void wait(Picoseconds t) {
        Picoseconds end = m_->timeline.now() + t;
        // Moves in steps of at most 1 ms and runs the due events after each, so events that
        // schedule others are served close to their time.
        while (m_->timeline.now() < end) {
            m_->timeline.advance_to(std::min(end, m_->timeline.now() + ms));
            m_->timeline.run_due();
        }
    }
    // Motor on and selected, as the driver leaves a drive it works with.
    void motor_on(unsigned n) {
        // A drive takes over the motor line when its select line falls, so the motor bit must be
        // low before the select. Drive 0 gets 0x7f then 0x77, drive 1 gets 0x7f then 0x6f.
        prb(0x7f);
        prb(uint8_t(0x7f & ~(8 << n)));
        wait(500 * ms);
    }
    void step(bool outward, unsigned n = 0, bool upper = false) {
        // Direction and side are set up before the pulse on bit 0. For drive 0 on the lower side,
        // stepping inward writes 0x75, 0x74, 0x75; outward it is 0x77, 0x76, 0x77. The drive stays
        // selected with its motor on.
        uint8_t v = uint8_t((0x7d & ~(8 << n) & ~(upper ? 4 : 0)) | (outward ? 2 : 0));
        prb(v);
        prb(uint8_t(v & ~1));
        prb(v);
        wait(20 * ms);
    }
    void seek(unsigned track, unsigned n = 0) {
        // Steps inward only and counts from where the head is, so the drive has to be at cylinder
        // 0. Track 3 takes one step and the upper side; track 1 takes none.
        for (unsigned c = 0; c < track / 2; c++) step(false, n, track & 1);
        prb(uint8_t(0x7f & ~(8 << n) & ~((track & 1) ? 4 : 0)));
    }
    uint32_t read_id(unsigned n) {
        // Latches the motor on and then off again, which restarts the identification bits. Each
        // select after that shows one bit on the ready line, low for a 1, highest bit first.
        prb(0x7f), prb(uint8_t(0x7f & ~(8 << n))), prb(0x7f);
        prb(0xff), prb(uint8_t(0xff & ~(8 << n))), prb(0xff);
        uint32_t id = 0;
        for (int k = 0; k < 32; k++) {
            prb(uint8_t(0xff & ~(8 << n)));
            id = id << 1 | !(pra() & 0x20);
            prb(0xff);
        }
        return id;
    }
    // One disk transfer; false when it never ends.
    bool transfer(size_t bytes, bool write) {
        // Master and disk DMA on. A write then turns word sync off, as the data goes out from its
        // first word; a read turns it on with 0x4489, so that storing starts at a sync and the
        // words come in aligned.
        custom(0x096, 0x8210);
        if (write) {
            custom(0x09e, 0x6600);
            custom(0x09e, 0x8100);
            custom(0x024, 0x4000);
        } else {
            custom(0x09e, 0x0200);
            custom(0x09e, 0x8500);
            custom(0x07e, 0x4489);
            custom(0x024, 0);
        }
        // The old block-done request has to be cleared before the start, or the loop below would
        // end at once on the last transfer's bit.
        custom(0x09c, 0x0002);
        put(0xdff020, 4, buffer);
        // The length is in words and has 14 bits, below the write and enable bits: a read of 14716
        // bytes gives 0x9cbe, a write of 13630 gives 0xda9f. DMA starts only on the second write
        // of the register with the enable bit set.
        uint16_t len = uint16_t(bytes / 2 | (write ? 0xc000 : 0x8000));
        custom(0x024, len);
        custom(0x024, len);
        // Waits up to one second of machine time, several turns of the disk.
        for (int t = 0; t < 1000 && !(m_->paula().intreqr() & 0x0002); t++) wait(ms);
        // Stops the DMA even after a timeout, so a read that never found its sync can't fill the
        // buffer later.
        custom(0x024, 0x4000);
        return m_->paula().intreqr() & 0x0002;
    }
    std::vector<uint8_t> read_raw(size_t bytes = dd_read_bytes) {
        // EXPECT, not ASSERT: after a failed transfer the caller still gets whatever the buffer
        // holds.
        EXPECT_TRUE(transfer(bytes, false));
        return {m_->chip_ram().begin() + buffer, m_->chip_ram().begin() + buffer + bytes};
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::unique_ptr<Machine> m_;
};

TEST_F(Floppy, EveryDriveTypeAndAnEmptyPositionIdentify) {
    MachineConfig c;
    c.floppies[0] = {.kind = FloppyKind::dd35};
    c.floppies[1] = {.kind = FloppyKind::hd35};
    c.floppies[2] = {.kind = FloppyKind::dd525};
    start(c);
    EXPECT_EQ(read_id(0), 0xffffffffu);
    EXPECT_EQ(read_id(1), 0x55555555u);
    EXPECT_EQ(read_id(2), 0xaaaaaaaau);
    EXPECT_EQ(read_id(3), 0u);
    EXPECT_EQ(read_id(1), 0x55555555u);   // and again: the motor-off latch restarts the bits
}

TEST_F(Floppy, DriveLinesFollowTheMechanics) {
    start_with(image("a.adf", make_disk(1760)), true);
    prb(0x7f);
    prb(0x77);   // drive 0 selected, motor latched on
    // These lines are active low, so EXPECT_FALSE means the signal is given.
    uint8_t lines = pra();
    EXPECT_FALSE(lines & 0x04) << "disk change is latched from power-on";
    EXPECT_FALSE(lines & 0x08) << "write protected";
    EXPECT_FALSE(lines & 0x10) << "track 0";
    EXPECT_TRUE(lines & 0x20) << "not ready before spin-up";
    wait(500 * ms);
    EXPECT_FALSE(pra() & 0x20) << "ready after spin-up";
    step(false);
    EXPECT_TRUE(pra() & 0x10) << "off track 0 after a step inward";
    EXPECT_TRUE(pra() & 0x04) << "a step with the disk in clears the change latch";
    step(true);
    EXPECT_FALSE(pra() & 0x10);
    step(true);
    EXPECT_FALSE(pra() & 0x10) << "no cylinder below 0";
    prb(0xff);
    EXPECT_EQ(pra() & 0x3c, 0x3c) << "a deselected drive drives no line";
    m_->eject_floppy(0);
    prb(0x77);
    EXPECT_FALSE(pra() & 0x04) << "eject sets the change latch";
    step(false);
    EXPECT_FALSE(pra() & 0x04) << "a step without a disk leaves it";
    EXPECT_EQ(m_->insert_floppy(0, {.file = files_[0]}), "");
    step(true);
    EXPECT_TRUE(pra() & 0x04);
    EXPECT_TRUE(pra() & 0x08) << "the new disk is writable";
}

TEST_F(Floppy, DmaReadsReturnEveryTrackOfTheImage) {
    std::vector<uint8_t> disk = make_disk(1760);
    start_with(image("a.adf", disk));
    motor_on(0);
    unsigned at = 0;
    for (unsigned track : {0u, 1u, 2u, 77u, 159u}) {
        SCOPED_TRACE(track);
        // The tracks are in ascending order, so the head only moves inward; `at` keeps the even
        // track of the current cylinder. From track 2 to 77 that is 37 steps.
        for (; at / 2 < track / 2; at += 2) step(false);
        prb(uint8_t(0x77 & ~((track & 1) ? 4 : 0)));
        wait(37 * ms);   // start the next read somewhere else on the circle
        std::vector<uint8_t> raw = read_raw();
        // DMA stores from the word after the matching sync, and each sector has two in a row.
        EXPECT_EQ(raw[0] << 8 | raw[1], 0x4489) << "the second sync word comes first";
        std::string errors;
        auto found = amiga_read(raw, track, errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(found.size(), 11u);
        for (auto& [s, bytes] : found)
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), disk.begin() + (track * 11 + s) * 512)) << "sector " << s;
    }
}

// Code the processor ran from the buffer is gone once a read lands there: the next run of
// that address finds the track's first word (0x4489...: sc), not the li.
TEST_F(Floppy, DmaReadOverCodeIsNotRunStale) {
    start_with(image("a.adf", make_disk(1760)));
    motor_on(0);
    // Writes the code straight into chip RAM, high byte first, without going over the bus.
    auto put32 = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) m_->chip_ram()[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    put32(buffer, 0x38a00001);       // li r5, 1
    put32(buffer + 4, 0x48000000);   // b .
    Cpu& cpu = *m_->cpu;
    cpu.reset(buffer, 0x1002);
    cpu.run(2);
    ASSERT_EQ(cpu.regs().gpr[5], 1u);
    std::vector<uint8_t> raw = read_raw();
    ASSERT_EQ(raw[0] << 8 | raw[1], 0x4489);
    // Cleared so that a stale li would show as a 1. The sc raises the system call exception,
    // vector 0xc00, counted under 0xc.
    cpu.regs().gpr[5] = 0;
    cpu.reset(buffer, 0x1002);
    cpu.run(1);
    EXPECT_EQ(cpu.regs().gpr[5], 0u) << "ran the li the read overwrote";
    EXPECT_EQ(cpu.counters().exceptions[0xc], 1u);
}

TEST_F(Floppy, WrittenTrackLandsInTheImageAndReadsBack) {
    std::vector<uint8_t> disk = make_disk(1760);
    std::string path = image("a.adf", disk);
    start_with(path);
    motor_on(0);
    seek(3);
    std::vector<uint8_t> fresh(11 * 512);
    for (size_t k = 0; k < fresh.size(); k++) fresh[k] = uint8_t(k * 31 + 5);
    std::vector<uint8_t> img = amiga_write_image(3, fresh.data());
    ASSERT_EQ(img.size(), dd_write_bytes);
    std::copy(img.begin(), img.end(), m_->chip_ram().begin() + buffer);
    ASSERT_TRUE(transfer(img.size(), true));
    // The file is read while the machine still runs, so the track must be in it by the end of the
    // transfer.
    std::vector<uint8_t> after = file_bytes(path);
    std::copy(fresh.begin(), fresh.end(), disk.begin() + 3 * 11 * 512);
    EXPECT_TRUE(after == disk) << "track 3 replaced, nothing else touched";
    std::string errors;
    auto found = amiga_read(read_raw(), 3, errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(found.size(), 11u);
    EXPECT_TRUE(std::equal(found[10].begin(), found[10].end(), fresh.begin() + 10 * 512));
}

TEST_F(Floppy, WriteProtectedDiskKeepsItsFile) {
    std::vector<uint8_t> disk = make_disk(1760);
    std::string path = image("a.adf", disk);
    start_with(path, true);
    motor_on(0);
    // Zeros differ from the disk's pattern, so a write that got through would show in the file.
    std::vector<uint8_t> zeros(11 * 512);
    std::vector<uint8_t> img = amiga_write_image(0, zeros.data());
    std::copy(img.begin(), img.end(), m_->chip_ram().begin() + buffer);
    EXPECT_TRUE(transfer(img.size(), true)) << "the transfer runs; the drive does not write";
    EXPECT_TRUE(file_bytes(path) == disk);
    std::string errors;
    EXPECT_EQ(amiga_read(read_raw(), 0, errors).size(), 11u);
}

TEST_F(Floppy, NoTransferWithoutATurningDisk) {
    MachineConfig c;
    start(c);
    motor_on(0);
    EXPECT_FALSE(transfer(dd_read_bytes, false)) << "empty drive";
}

TEST_F(Floppy, InjectedFaultsShowInTheRawTrack) {
    struct Case { TrackFault fault; const char* seen; size_t sectors; };
    const Case cases[] = {
        {TrackFault::bad_header_checksum, "header ", 0},
        {TrackFault::bad_data_checksum, "data ", 0},
        {TrackFault::wrong_track, "track ", 0},
        {TrackFault::no_sync, "", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.fault));
        MachineConfig c;
        c.floppies[0].medium.file = image("f.adf", make_disk(1760));
        c.floppies[0].faults = {{0, k.fault}};
        start(c);
        motor_on(0);
        std::string errors;
        auto found = amiga_read(read_raw(), 0, errors);
        EXPECT_EQ(found.size(), k.sectors);
        // An empty `seen` is found in any string, so the no_sync case rests on the sector count.
        EXPECT_NE(errors.find(k.seen), std::string::npos) << errors;
        // The drive has to let go of f.adf before the next case writes it anew.
        m_.reset();
    }
}

TEST_F(Floppy, NoSyncAtAllLeavesAReadWaitingForever) {
    MachineConfig c;
    c.floppies[0].medium.file = image("f.adf", make_disk(1760));
    c.floppies[0].faults = {{0, TrackFault::no_sync_at_all}};
    start(c);
    motor_on(0);
    EXPECT_FALSE(transfer(dd_read_bytes, false)) << "no sync word to start on";
    // Track 1 is on the same cylinder, so this only changes the side.
    seek(1);
    EXPECT_TRUE(transfer(dd_read_bytes, false)) << "the next track is sound";
}

TEST_F(Floppy, MsDosAndHighDensityTracksReadThroughDma) {
    std::vector<uint8_t> dos = make_disk(1440), hd = make_disk(3520);
    MachineConfig c;
    c.floppies[0].medium.file = image("dos.img", dos);
    c.floppies[1].medium.file = image("hd.adf", hd);
    start(c);
    EXPECT_EQ(read_id(1), 0x55555555u) << "the HD image made drive 1 a HD drive";
    motor_on(0);
    seek(5);
    std::string errors;
    auto found = dos_read(read_raw(), 5, errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(found.size(), 9u);
    for (auto& [s, bytes] : found)
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), dos.begin() + (5 * 9 + s) * 512)) << "sector " << s;
    prb(0xff);
    motor_on(1);
    seek(5, 1);
    // One turn of a high-density track is 25336 bytes; 3008 more cover the sector at the seam.
    found = amiga_read(read_raw(28344), 5, errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(found.size(), 22u);
    for (auto& [s, bytes] : found)
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), hd.begin() + (5 * 22 + s) * 512)) << "sector " << s;
}

TEST(FloppyTrack, CircleHoldsEveryLayoutAndDecodesFromAnyWrite) {
    struct Case { FloppyLayout layout; unsigned sectors; size_t length; };
    const Case cases[] = {
        {FloppyLayout::amiga, 11, 12668}, {FloppyLayout::amiga, 22, 25336},
        {FloppyLayout::msdos, 9, 12668}, {FloppyLayout::msdos, 18, 25336},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        std::vector<uint8_t> data(c.sectors * 512), out(c.sectors * 512, 0);
        // The sector number k >> 9 goes into every byte, so swapped sectors would show.
        for (size_t k = 0; k < data.size(); k++) data[k] = uint8_t(k ^ (k >> 9) * 77);
        std::vector<uint8_t> circle = mfm_encode_track(c.layout, 33, c.sectors, data.data(), c.length);
        ASSERT_EQ(circle.size(), c.length);
        // The decoder returns one bit for each sector found: 0x7ff for 11.
        EXPECT_EQ(mfm_decode_track(c.layout, 33, c.sectors, circle, out.data()), (1u << c.sectors) - 1);
        EXPECT_TRUE(out == data);
        // Turned round: the circle has no start.
        std::rotate(circle.begin(), circle.begin() + 2 * 1001, circle.end());
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(mfm_decode_track(c.layout, 33, c.sectors, circle, out.data()), (1u << c.sectors) - 1);
        EXPECT_TRUE(out == data);
        EXPECT_EQ(mfm_decode_track(c.layout, 34, c.sectors, circle, out.data()), 0u) << "another track's sectors";
    }
}

TEST(FloppyTrack, NoSyncAtAllLeavesNoSyncWordInEitherLayout) {
    // 0xa1 is the hardest filling: encoded normally it is 0x44a9, one clock bit away from the sync
    // word 0x4489.
    std::vector<uint8_t> data(9 * 512, 0xa1);
    for (FloppyLayout layout : {FloppyLayout::amiga, FloppyLayout::msdos}) {
        SCOPED_TRACE(int(layout));
        std::vector<uint8_t> circle = mfm_encode_track(layout, 3, 9, data.data(), 12668, TrackFault::no_sync_at_all);
        bool sync = false;
        for (size_t k = 0; k + 1 < circle.size(); k += 2) sync |= (circle[k] << 8 | circle[k + 1]) == 0x4489;
        EXPECT_FALSE(sync);
        std::vector<uint8_t> out(data.size());
        EXPECT_EQ(mfm_decode_track(layout, 3, 9, circle, out.data()), 0u);
    }
}

TEST(FloppyTrack, MsDosCrcIsTheCcittValue) {
    const uint8_t id[] = {0xa1, 0xa1, 0xa1, 0xfe};
    // The CRC's value after the syncs and the mark, before the first byte of the field.
    EXPECT_EQ(crc_ccitt(0xffff, id, 4), 0xb230);
    const uint8_t data[] = {0xa1, 0xa1, 0xa1, 0xfb};
    EXPECT_EQ(crc_ccitt(0xffff, data, 4), 0xe295);
}

} // namespace
