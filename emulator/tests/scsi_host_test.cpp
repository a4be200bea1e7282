// The SCSI test host board and the units behind it as the kernel reaches them: the
// register window, DMA into guest memory (one buffer or a table), the interrupt, the
// command line's units with their identity and fault switches, and recovery by ABORT,
// BUS DEVICE RESET and RST.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "backend/disk_write_log.h"
#include "scsi_test_host_port.h"

using namespace ruze;
using namespace ruze::scsi_test_host;

namespace {

// Scales p.wait(), which counts virtual picoseconds, so 2000 * us is two milliseconds of machine
// time however long the host takes.
constexpr Picoseconds us = ps_per_second / 1'000'000;

// A temporary directory that lives as long as one test. Declare it before any ScsiTestPort: locals
// are destroyed in reverse order, so the machine goes first and the directory holding its images
// and logs goes last.
struct Scratch {
    std::string dir;
    Scratch() {
        // It has to be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/ruze-scsi-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    // The negation is there for compilers that still warn about an ignored result behind a plain
    // cast to void.
    ~Scratch() { (void)!system(("rm -rf " + dir).c_str()); }
    // An image whose every byte of block n is n.
    std::string disk(const std::string& name, unsigned blocks) {
        std::string p = dir + "/" + name;
        FILE* f = fopen(p.c_str(), "wb");
        std::vector<uint8_t> b(512);
        for (unsigned n = 0; n < blocks; n++) {
            // memset keeps only the low byte of n, so the fill repeats every 256 blocks: block 256
            // holds 0 again and block 511 holds 255. Tests on larger images have to compare
            // against the wrapped value.
            memset(b.data(), int(n), b.size());
            fwrite(b.data(), 1, b.size(), f);
        }
        fclose(f);
        return p;
    }
};

// Reads the image from the host's side, past the emulated disk, so a match shows that a guest
// write reached the file itself. The check inside is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
std::vector<uint8_t> file_block(const std::string& path, unsigned block) {
    std::vector<uint8_t> b(512);
    FILE* f = fopen(path.c_str(), "rb");
    fseek(f, long(block) * 512, SEEK_SET);
    EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
    fclose(f);
    return b;
}

// Builds a READ(10), whose fields are big-endian: the block in bytes 2 to 5, the count in bytes 7
// and 8. read10(599, 2) gives 28 00 00 00 02 57 00 00 02 00, as 599 is 0x257.
std::vector<uint8_t> read10(uint32_t lba, uint16_t n) {
    return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(n >> 8), uint8_t(n), 0};
}
// WRITE(10) has the layout of READ(10), so only the operation code changes.
std::vector<uint8_t> write10(uint32_t lba, uint16_t n) {
    std::vector<uint8_t> c = read10(lba, n);
    c[0] = 0x2a;
    return c;
}
// TEST UNIT READY moves no data, so its outcome is only status and sense. The tests use it to pick
// up a pending unit attention or to see that a target answers again.
const std::vector<uint8_t> tur = {0x00, 0, 0, 0, 0, 0};
// Byte 4 is the allocation length, an upper limit: the unit sends its 36 bytes even though 255 are
// allowed.
const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 255, 0};

TEST(ScsiTestHost, AutoConfigIdentityAndRegisters) {
    Scratch s;
    // The trailing 1 makes the port take its base address from the second board, while the drive,
    // which names no bus, lands on the first. The register checks below therefore run against a
    // board with an empty bus.
    ScsiTestPort p({"-scsi-board", "testhost", "-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=" + s.disk("a", 8)}, 1);
    ASSERT_EQ(p.error, "");
    unsigned boards = 0;
    for (auto& z : p.m->zorro())
        if (z->rom().manufacturer == manufacturer) {
            EXPECT_EQ(z->rom().product, product);
            // Serial numbers follow the order of the boards, which lets a driver tell two
            // otherwise equal boards apart.
            EXPECT_EQ(z->rom().serial, serial_base + boards);
            EXPECT_EQ(z->size(), board_size);
            boards++;
        }
    EXPECT_EQ(boards, 2u);
    EXPECT_EQ(p.rd(reg_id), id_value);
    EXPECT_EQ(p.rd(reg_version), 1u);
    // Two fields in one word, 0x1007: the board's own id 7, which the command line refuses for a
    // drive, and above it 16, the first id that is out of range.
    EXPECT_EQ(p.rd(reg_host_id), 7u | 16u << 8);
    EXPECT_EQ(p.rd(0x0f0), 0xffffffffu);
    // Narrow reads take their bytes from the word, and none crosses into the next.
    uint64_t v = 0;
    p.m->bus.read(p.base + reg_id + 1, 2, v);
    // The register space is big-endian, so two bytes from offset 1 are bits 23 to 8 of the id
    // word.
    EXPECT_EQ(v, 0x4354u);
    p.m->bus.read(p.base + reg_id + 3, 2, v);
    // Two bytes from offset 3 would need one from the following word. The whole read then gives
    // ones, not a mixture of the two registers.
    EXPECT_EQ(v, 0xffffu);
    // The second board's bus has no unit: its drive sits on board 0.
    EXPECT_EQ(p.command(0, 0, tur, 0).result, result_selection_timeout);
    // CDB bytes by byte and by word.
    p.m->bus.write(p.base + reg_cdb + 5, 1, 0xab);
    // CDB byte 5 is the second byte of the big-endian word at offset 4, hence bits 23 to 16. The
    // mask leaves the neighbouring bytes out of the comparison.
    EXPECT_EQ(p.rd(reg_cdb + 4) & 0x00ff0000u, 0x00ab0000u);
}

TEST(ScsiTestHost, ReadAndWriteThroughGuestMemory) {
    Scratch s;
    // 600 blocks leave room for the 256-block read that starts at block 256, and make 599 the last
    // valid block.
    std::string img = s.disk("d", 600);
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=3,file=" + img});
    ASSERT_EQ(p.error, "");
    ScsiOutcome r = p.command(3, 0, read10(10, 4), 2048);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.message, 0u);
    EXPECT_EQ(r.transferred, 2048u);
    EXPECT_EQ(r.residual, 0u);
    EXPECT_TRUE(r.interrupt) << "the interrupt comes after GO, not inside it";
    EXPECT_EQ(r.data[0], 10);
    // Four blocks were read from block 10, so byte 2047 is the end of the fourth and holds 13.
    EXPECT_EQ(r.data[2047], 13);
    // Acknowledged, the line drops.
    EXPECT_FALSE(p.irq() && (p.rd(reg_status) & status_int));

    std::vector<uint8_t> out(1024);
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 3);
    r = p.command(3, 0, write10(20, 2), 1024, true, out);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.status, 0u);
    // Looks at the second block written, so the transfer must have carried on past the first 512
    // bytes.
    std::vector<uint8_t> b = file_block(img, 21);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out.begin() + 512)) << "the write reached the image";

    // The 6-byte forms: 21 bits of block, a count of 0 is 256 blocks.
    r = p.command(3, 0, {0x08, 0x00, 0x01, 0x00, 0, 0}, 256 * 512);
    EXPECT_EQ(r.transferred, 256u * 512);
    // The read covers blocks 256 to 511, and the image's fill wraps at 256: the first byte is 0
    // and the last block holds 255.
    EXPECT_EQ(r.data[0], uint8_t(256));
    EXPECT_EQ(r.data[255 * 512], uint8_t(511));
    r = p.command(3, 0, {0x0a, 0, 0, 30, 1, 0}, 512, true, std::vector<uint8_t>(512, 0x5a));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(file_block(img, 30), std::vector<uint8_t>(512, 0x5a));
    // A read past the end.
    r = p.command(3, 0, read10(599, 2), 1024);
    // Block 599 exists but 600 does not, so the request as a whole fails with CHECK CONDITION,
    // sense key 5 (ILLEGAL REQUEST) and code 0x21 (block address out of range).
    EXPECT_EQ(r.status, 2u);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2], 5);
    EXPECT_EQ(r.sense[12], 0x21);
    // A buffer shorter than the data: the surplus is dropped and said so.
    r = p.command(3, 0, read10(1, 2), 700);
    EXPECT_EQ(r.result, result_overrun);
    EXPECT_EQ(r.transferred, 700u);
    // 700 bytes are all 512 of block 1 and the first 188 of block 2, so the last byte kept is a 2.
    EXPECT_EQ(r.data[699], 2);
    // A longer one leaves a residual.
    r = p.command(3, 0, inquiry, 300);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.transferred, 36u);
    // 300 bytes asked for less the 36 sent.
    EXPECT_EQ(r.residual, 264u);
}

TEST(ScsiTestHost, ScatterGatherTable) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=" + s.disk("d", 16)});
    ASSERT_EQ(p.error, "");
    const uint32_t table = ScsiTestPort::buffer + 0x10000, a = ScsiTestPort::buffer + 0x20000, b = 0x00100000;   // chip RAM too
    // Table entries are big-endian, a 4-byte address and then a 4-byte length, 8 bytes in all.
    auto be = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    std::vector<uint8_t> t;
    // The lengths add up to 1536, three blocks, but no entry ends on a block boundary except the
    // last. A block therefore has to be split between two buffers.
    for (auto [addr, len] : {std::pair{a, 100u}, {b, 1000u}, {a + 4096, 436u}}) {
        auto x = be(addr), y = be(len);
        t.insert(t.end(), x.begin(), x.end());
        t.insert(t.end(), y.begin(), y.end());
    }
    p.put(table, t);
    std::vector<uint8_t> cdb = read10(4, 3);
    // The registers are written by hand because command() always points the board at one flat
    // buffer.
    p.wr(reg_control, control_irq_enable);
    p.wr(reg_target, 0);
    p.wr(reg_lun, 0);
    p.wr(reg_cdb_len, 10);
    for (unsigned i = 0; i < 10; i++) p.m->bus.write(p.base + reg_cdb + i, 1, cdb[i]);
    p.wr(reg_flags, flags_sg);
    p.wr(reg_buf_addr, table);
    // With flags_sg set this register counts table entries, not bytes.
    p.wr(reg_buf_len, 3);
    p.wr(reg_go, 1);
    ASSERT_TRUE(p.wait_idle());
    EXPECT_EQ(p.rd(reg_result), result_ok);
    EXPECT_EQ(p.rd(reg_transferred), 1536u);
    EXPECT_EQ(p.get(a, 100), std::vector<uint8_t>(100, 4));
    std::vector<uint8_t> mid = p.get(b, 1000);
    // The first buffer took 100 bytes of block 4, so this one starts at byte 100 of the transfer.
    // Index 411 is byte 511, the end of block 4; 412 starts block 5; 999 is byte 1099, inside
    // block 6.
    EXPECT_EQ(mid[411], 4);
    EXPECT_EQ(mid[412], 5);
    EXPECT_EQ(mid[999], 6);
    EXPECT_EQ(p.get(a + 4096, 436), std::vector<uint8_t>(436, 6));
    // An entry outside RAM, or too many entries, fails before the bus is touched.
    unsigned before = p.m->scsi_buses()[0]->target(0)->commands();
    // Offset 8 is the address field of the second entry. The first entry stays valid, so this
    // shows that the whole table is checked before anything is sent. The other registers keep
    // their values, and GO alone repeats the request.
    p.put(table + 8, be(0x00e00000));   // ROM space
    p.wr(reg_int_ack, 0xf);
    p.wr(reg_go, 1);
    ASSERT_TRUE(p.wait_idle());
    EXPECT_EQ(p.rd(reg_result), result_dma_error);
    p.wr(reg_buf_len, max_sg_entries + 1);
    p.wr(reg_go, 1);
    ASSERT_TRUE(p.wait_idle());
    EXPECT_EQ(p.rd(reg_result), result_bad_request);
    // The target counts the commands it receives, and an unchanged count shows that neither
    // refused request got as far as the unit.
    EXPECT_EQ(p.m->scsi_buses()[0]->target(0)->commands(), before);
}

TEST(ScsiTestHost, IdentityCapacityAndWriteProtect) {
    Scratch s;
    std::string ro = s.disk("ro", 2048);
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=" + s.disk("a", 100),
                    "-drive", "if=scsi,id=1,lun=2,file=" + ro + ",readonly=on,removable=on,vendor=ACME,model=Disk 9,rev=2.5,caps=sync+wide+tags"});
    ASSERT_EQ(p.error, "");
    ScsiOutcome r = p.command(0, 0, inquiry, 255);
    ASSERT_EQ(r.transferred, 36u);
    // Byte 4 is the length that follows it: 31 more bytes after the first 5 make the 36
    // transferred. The 0x10 in byte 7 announces synchronous transfer.
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 8), (std::vector<uint8_t>{0, 0, 2, 2, 31, 0, 0, 0x10}));
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 36), "RUZE    SCSI DISK       1.0 ");
    r = p.command(1, 2, inquiry, 255);
    EXPECT_EQ(r.data[1], 0x80);
    // caps=sync+wide+tags sets 0x10, 0x20 and 0x02 in byte 7.
    EXPECT_EQ(r.data[7], 0x32);
    // The strings are padded with spaces to fixed widths of 8, 16 and 4 characters.
    EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 36), "ACME    Disk 9          2.5 ");
    // Target 1 exists but has no unit at LUN 0. INQUIRY still succeeds there and says so with
    // 0x7f, unlike an absent target, which ends in a selection timeout.
    EXPECT_EQ(p.command(1, 0, inquiry, 255).data[0], 0x7f);

    r = p.command(1, 2, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    // READ CAPACITY gives the number of the last block, not the count: 2048 blocks answer 0x7ff,
    // followed by the block size 0x200.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0x07, 0xff, 0, 0, 2, 0}));
    for (unsigned id : {0u, 1u}) {
        // id * 2 yields LUN 0 for target 0 and LUN 2 for target 1, the two units configured above.
        r = p.command(id, id * 2, {0x1a, 0, 0x3f, 0, 255, 0}, 255);
        ASSERT_GE(r.transferred, 4u);
        // The mode data length does not count its own byte, hence the 1 added.
        EXPECT_EQ(r.data[0] + 1u, r.transferred);
        EXPECT_EQ(r.data[2], id ? 0x80 : 0x00) << "write protect in the header";
    }
    r = p.command(1, 2, write10(0, 1), 512, true, std::vector<uint8_t>(512, 0xaa));
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.sense[2], 7);
    EXPECT_EQ(r.sense[12], 0x27);
    // The image is read from the host to show that the refused write changed nothing.
    EXPECT_EQ(file_block(ro, 0), std::vector<uint8_t>(512, 0));
    // The removable unit locks; the fixed one has nothing to eject.
    EXPECT_EQ(p.command(1, 2, {0x1e, 0, 0, 0, 1, 0}, 0).status, 0u);
    // START STOP UNIT with the load/eject bit set and the start bit clear is a request to eject.
    r = p.command(0, 0, {0x1b, 0, 0, 0, 2, 0}, 0);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.sense[2], 5);
    EXPECT_EQ(p.command(0, 0, {0x1b, 1, 0, 0, 1, 0}, 0).status, 0u);
    r = p.command(0, 0, {0xc4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(r.sense[2], 5);
    // Code 0x20 says the operation code itself is unknown, as 0xc4 is to this unit.
    EXPECT_EQ(r.sense[12], 0x20);
}

// Each fault switch, by what a driver sees.
TEST(ScsiTestHost, FaultSwitches) {
    Scratch s;
    std::string img = s.disk("d", 64);
    // Each fault gets a machine of its own, because the switches keep state such as command counts
    // and attentions already reported. The image can be shared since the commands here only read
    // it.
    auto port = [&](const std::string& fault) {
        return std::make_unique<ScsiTestPort>(std::vector<std::string>{"-scsi-board", "testhost", "-drive",
                                                                        "if=scsi,id=2,file=" + img + ",fault=" + fault});
    };
    {
        auto p = port("medium-error:12");
        ScsiOutcome r = p->command(2, 0, read10(10, 4), 2048);
        EXPECT_EQ(r.status, 2u);
        // Blocks 10 and 11 come before the bad block 12, so two of the four blocks are delivered.
        EXPECT_EQ(r.transferred, 1024u) << "the blocks before the bad one arrive";
        ASSERT_GE(r.sense.size(), 18u);
        // The top bit marks the information field in bytes 3 to 6 as valid; here it names the
        // failing block, 12.
        EXPECT_EQ(r.sense[0], 0xf0);
        EXPECT_EQ(r.sense[2], 3);
        EXPECT_EQ((std::vector<uint8_t>(r.sense.begin() + 3, r.sense.begin() + 7)), (std::vector<uint8_t>{0, 0, 0, 12}));
        EXPECT_EQ(r.sense[12], 0x11);
        // A read that starts just past the bad block works, so the error belongs to that block and
        // not to the unit.
        EXPECT_EQ(p->command(2, 0, read10(13, 4), 2048).status, 0u);
        EXPECT_EQ(p->command(2, 0, read10(12, 1), 512).transferred, 0u);
    }
    for (auto [fault, status] : {std::pair{"busy:3", 0x08u}, {"queue-full:3", 0x28u}}) {
        SCOPED_TRACE(fault);
        auto p = port(fault);
        std::vector<unsigned> seen;
        for (int i = 0; i < 6; i++) seen.push_back(p->command(2, 0, read10(1, 1), 512).status);
        // With N = 3 every third READ is refused, so of six the third and the sixth fail and those
        // between succeed.
        EXPECT_EQ(seen, (std::vector<unsigned>{0, 0, status, 0, 0, status}));
        EXPECT_EQ(p->command(2, 0, tur, 0).status, 0u) << "only READ and WRITE meet it";
    }
    {
        auto p = port("reservation-conflict");
        EXPECT_EQ(p->command(2, 0, read10(1, 1), 512).status, 0x18u);
    }
    for (auto [fault, asc] : {std::pair{"inquiry-attention:0x29", 0x29}, {"inquiry-attention:0x28", 0x28}}) {
        auto p = port(fault);
        ScsiOutcome r = p->command(2, 0, inquiry, 255);
        EXPECT_EQ(r.status, 2u);
        EXPECT_EQ(r.sense[2], 6);
        EXPECT_EQ(r.sense[12], asc);
        // The attention is reported once, so a driver that repeats the INQUIRY gets its answer.
        EXPECT_EQ(p->command(2, 0, inquiry, 255).status, 0u);
    }
    {
        auto p = port("power-on-attention");
        EXPECT_EQ(p->command(2, 0, inquiry, 255).status, 0u) << "INQUIRY passes the attention by";
        ScsiOutcome r = p->command(2, 0, tur, 0);
        EXPECT_EQ(r.status, 2u);
        EXPECT_EQ(r.sense[12], 0x29);
        // The failed command before this one delivered the attention, and that cleared it.
        EXPECT_EQ(p->command(2, 0, tur, 0).status, 0u);
    }
    {
        auto p = port("no-10-byte");
        ScsiOutcome r = p->command(2, 0, read10(1, 1), 512);
        EXPECT_EQ(r.sense[0], 0xf0);
        EXPECT_EQ(r.sense[2], 5);
        EXPECT_EQ(r.sense[12], 0x20);
        // The same block can be read with the 6-byte form, which is the fallback this switch makes
        // a driver use.
        EXPECT_EQ(p->command(2, 0, {0x08, 0, 0, 1, 1, 0}, 512).status, 0u);
    }
    {
        auto p = port("short-inquiry");
        ScsiOutcome r = p->command(2, 0, inquiry, 255);
        EXPECT_EQ(r.transferred, 5u);
        // The answer agrees with itself: an additional length of 0 after the 5 header bytes.
        EXPECT_EQ(r.data[4], 0);
    }
    // The capacity switch gives a number of blocks, and the last block is one less: 0 wraps to
    // 0xffffffff. The block-size cases keep the true last block, 63.
    for (auto [fault, last, size] : {std::tuple{"capacity:0", 0xffffffffu, 512u}, {"block-size:3", 63u, 3u}, {"block-size:0", 63u, 0u}}) {
        auto p = port(fault);
        ScsiOutcome r = p->command(2, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        EXPECT_EQ(r.data, (std::vector<uint8_t>{uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last), 0, 0,
                                                 uint8_t(size >> 8), uint8_t(size)}))
            << fault;
    }
    {
        auto p = port("long-sense");
        p->command(2, 0, read10(100, 1), 512);
        // REQUEST SENSE is sent by hand without autosense, so its answer lands in the buffer as
        // ordinary data.
        ScsiOutcome r = p->command(2, 0, {0x03, 0, 0, 0, 64, 0}, 64, false, {}, control_irq_enable);
        EXPECT_EQ(r.transferred, 64u);
        // 0xf4 is 244, and with the 8 bytes up to and including the length field that claims 252
        // bytes, though only 64 were transferred.
        EXPECT_EQ(r.data[7], 0xf4) << "the additional length claims more than was asked for";
    }
}

TEST(ScsiTestHost, ParityErrorsAreRecoveredOnTheBus) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=" + s.disk("d", 64) + ",fault=parity:1"});
    ASSERT_EQ(p.error, "");
    ScsiOutcome r = p.command(0, 0, read10(7, 2), 1024);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.transferred, 1024u);
    EXPECT_EQ(r.data[0], 7);
    // The last byte of the second block is right as well, so the recovery neither lost nor
    // repeated data.
    EXPECT_EQ(r.data[1023], 8);
}

TEST(ScsiTestHost, DisconnectingTargetAndSynchronousNegotiation) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=5,file=" + s.disk("d", 64) + ",fault=disconnect",
                    "-drive", "if=scsi,id=6,file=" + s.disk("e", 64) + ",fault=reject-sdtr,fault=cdb-byte-phases"});
    ASSERT_EQ(p.error, "");
    // Negotiation and disconnection both depend on these control bits, so they are passed in place
    // of command()'s default.
    const uint32_t all = control_irq_enable | control_autosense | control_disconnect | control_sync;
    ScsiOutcome r = p.command(5, 0, read10(2, 16), 8192, false, {}, all);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.data[0], 2);
    EXPECT_EQ(r.data[8191], 17);
    ScsiTarget* t = p.m->scsi_buses()[0]->target(5);
    EXPECT_EQ(t->reselections(), 2u);
    // The period is in the units of the SDTR message, 4 ns each, so 25 means 100 ns.
    EXPECT_EQ(t->sync_period(), 25);
    EXPECT_EQ(t->sync_offset(), 15);
    r = p.command(6, 0, read10(3, 1), 512, false, {}, all);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.data[0], 3);
    // An offset of 0 means asynchronous transfer: after the rejection the data still arrive, only
    // without an agreement.
    EXPECT_EQ(p.m->scsi_buses()[0]->target(6)->sync_offset(), 0);
}

// A target that goes silent on its command but still answers ATN: ABORT ends the command
// without a reset, and the next command that reaches the same block is served (the stall
// happens once).
TEST(ScsiTestHost, StalledTargetTakesAnAbort) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + s.disk("d", 64) + ",fault=stall:9"});
    ASSERT_EQ(p.error, "");
    p.wr(reg_control, control_irq_enable | control_autosense);
    // Blocks 8 and 9, so the command runs into the block that the stall names.
    std::vector<uint8_t> cdb = read10(8, 2);
    for (unsigned i = 0; i < 10; i++) p.m->bus.write(p.base + reg_cdb + i, 1, cdb[i]);
    p.wr(reg_target, 1);
    p.wr(reg_cdb_len, 10);
    p.wr(reg_buf_len, 1024);
    p.wr(reg_go, 1);
    // command() would give up here and return an empty outcome, so the test drives the registers
    // itself to look at the board while the command is stuck.
    EXPECT_FALSE(p.wait_idle(ps_per_second));
    EXPECT_TRUE(p.m->scsi_buses()[0]->target(1)->hung());
    p.wr(reg_abort, 1);
    p.wait(2000 * us);
    // The comparison is exact: the aborted command and the abort both report completion, and
    // int_abort_failed has to stay clear.
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_command_done | int_abort_done));
    EXPECT_EQ(p.rd(reg_result), result_aborted);
    EXPECT_FALSE(p.rd(reg_status) & status_busy);
    EXPECT_FALSE(p.m->scsi_buses()[0]->target(1)->hung());
    p.wr(reg_int_ack, 0xf);
    EXPECT_EQ(p.command(1, 0, read10(8, 2), 1024).result, result_ok);
}

// A target that leaves in the middle of a read, its data pointer saved 4 KB in, and never
// comes back: the command stays unfinished until a reset, and the same read is then served
// (the fault happens once).
TEST(ScsiTestHost, VanishingTargetLeavesAfterFourKilobytes) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + s.disk("d", 64) + ",fault=vanish:9"});
    ASSERT_EQ(p.error, "");
    ScsiTarget* t = p.m->scsi_buses()[0]->target(1);
    // Disconnection has to be allowed, since the fault has the target leave the bus in
    // mid-command.
    p.wr(reg_control, control_irq_enable | control_disconnect);
    std::vector<uint8_t> cdb = read10(8, 16);
    for (unsigned i = 0; i < 10; i++) p.m->bus.write(p.base + reg_cdb + i, 1, cdb[i]);
    p.wr(reg_target, 1);
    p.wr(reg_cdb_len, 10);
    p.wr(reg_buf_addr, ScsiTestPort::buffer);
    p.wr(reg_buf_len, 8192);
    p.wr(reg_go, 1);
    EXPECT_FALSE(p.wait_idle(ps_per_second));
    EXPECT_TRUE(p.rd(reg_status) & status_busy);
    EXPECT_EQ(t->reselections(), 0u);
    // No interrupt cause is raised for the lost target, so a driver notices it only by its own
    // timeout.
    EXPECT_EQ(p.rd(reg_int_status), 0u);
    uint64_t first = 0, last = 0;
    p.m->bus.read(ScsiTestPort::buffer, 1, first);
    p.m->bus.read(ScsiTestPort::buffer + 4095, 1, last);
    EXPECT_EQ(first, 8u);
    // 4096 bytes are eight blocks, 8 to 15, so the last byte that arrived is a 15.
    EXPECT_EQ(last, 15u) << "the first 4 KB arrived before the target left";
    p.wr(reg_reset, 1);
    p.wait(100 * us);
    EXPECT_EQ(p.rd(reg_result), result_reset);
    p.wr(reg_int_ack, 0xf);
    ScsiOutcome r = p.command(1, 0, tur, 0);   // the reset's unit attention
    EXPECT_EQ(r.status, 2u);
    r = p.command(1, 0, read10(8, 16), 8192, false, {}, control_irq_enable | control_disconnect);
    EXPECT_EQ(r.result, result_ok);
    EXPECT_EQ(r.data[8191], 23);
    EXPECT_EQ(p.command(1, 0, read10(9, 1), 512).result, result_ok);
}

// The driver's recovery of a target that never completes: ABORT and BUS DEVICE RESET cannot
// reach it, RST frees it, and it then reports the reset.
TEST(ScsiTestHost, HungTargetNeedsABusReset) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + s.disk("d", 64) + ",fault=hang:9"});
    ASSERT_EQ(p.error, "");
    // Blocks 1 to 4 do not touch block 9, and the target works normally until the fault is
    // reached.
    EXPECT_EQ(p.command(1, 0, read10(1, 4), 2048).result, result_ok);
    p.wr(reg_control, control_irq_enable | control_autosense);
    std::vector<uint8_t> cdb = read10(8, 2);
    for (unsigned i = 0; i < 10; i++) p.m->bus.write(p.base + reg_cdb + i, 1, cdb[i]);
    p.wr(reg_target, 1);
    p.wr(reg_cdb_len, 10);
    p.wr(reg_buf_len, 1024);
    p.wr(reg_go, 1);
    EXPECT_FALSE(p.wait_idle(ps_per_second));
    EXPECT_EQ(p.rd(reg_int_status), 0u);
    p.wr(reg_abort, 1);
    p.wait(2000 * us);
    // int_command_done is missing here: the abort has ended in failure, yet the command is still
    // in flight and the board stays busy.
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_abort_done | int_abort_failed));
    EXPECT_TRUE(p.rd(reg_status) & status_busy);
    EXPECT_TRUE(p.irq());
    // Clears all the causes, so the next value read comes from the device reset alone and not from
    // the failed abort.
    p.wr(reg_int_ack, 0xf);
    p.wr(reg_device_reset, 1);
    p.wait(2000 * us);
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_abort_done | int_abort_failed));
    p.wr(reg_int_ack, 0xf);
    p.wr(reg_reset, 1);
    p.wait(100 * us);
    // The bus reset also ends the stuck command, so one interrupt reports both, and result_reset
    // tells the driver why the command ended.
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_command_done | int_reset_done));
    EXPECT_EQ(p.rd(reg_result), result_reset);
    EXPECT_FALSE(p.rd(reg_status) & status_busy);
    ScsiOutcome r = p.command(1, 0, tur, 0);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.sense[12], 0x29);
}

TEST(ScsiTestHost, AbortAndDeviceResetOfReachableTargets) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=" + s.disk("d", 64) + ",fault=disconnect"});
    ASSERT_EQ(p.error, "");
    // Abort while the target is disconnected: the board selects it again to say ABORT.
    p.wr(reg_control, control_irq_enable | control_disconnect);
    std::vector<uint8_t> cdb = read10(0, 1);
    for (unsigned i = 0; i < 10; i++) p.m->bus.write(p.base + reg_cdb + i, 1, cdb[i]);
    p.wr(reg_target, 0);
    p.wr(reg_cdb_len, 10);
    p.wr(reg_buf_addr, ScsiTestPort::buffer);
    p.wr(reg_buf_len, 512);
    p.wr(reg_go, 1);
    // Short enough to catch the command while the target is away from the bus.
    p.wait(20 * us);
    // An ASSERT, because aborting a command that had already finished would prove nothing about a
    // disconnected target.
    ASSERT_TRUE(p.rd(reg_status) & status_busy);
    p.wr(reg_abort, 1);
    p.wait(50 * us);
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_command_done | int_abort_done));
    EXPECT_EQ(p.rd(reg_result), result_aborted);
    p.wait(1000 * us);
    EXPECT_EQ(p.m->scsi_buses()[0]->target(0)->reselections(), 0u) << "the aborted command never comes back";
    // Nothing in flight: abort is done at once.
    p.wr(reg_int_ack, 0xf);
    p.wr(reg_abort, 1);
    p.wait(20 * us);
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_abort_done));
    // BUS DEVICE RESET to an idle target, and to an absent one.
    p.wr(reg_int_ack, 0xf);
    // The value written is the id of the target to reset, here 0 and further down the absent 4.
    p.wr(reg_device_reset, 0);
    p.wait(20 * us);
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_abort_done));
    // The unit attention 0x29 is the evidence that the reset message reached the target.
    EXPECT_EQ(p.command(0, 0, tur, 0).sense[12], 0x29);
    p.wr(reg_int_ack, 0xf);
    p.wr(reg_device_reset, 4);
    // Nobody answers at id 4, so the wait has to be long enough for the selection to time out.
    p.wait(300 * us);
    EXPECT_EQ(p.rd(reg_int_status), uint32_t(int_abort_done | int_abort_failed));
}

TEST(ScsiTestHost, RefusedRequests) {
    Scratch s;
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=0,file=" + s.disk("d", 64)});
    ASSERT_EQ(p.error, "");
    // command() writes the length register before it cuts the CDB to 16 bytes, so the board does
    // see a length of 17.
    EXPECT_EQ(p.command(0, 0, std::vector<uint8_t>(17, 0), 0).result, result_bad_request);
    EXPECT_EQ(p.command(16, 0, tur, 0).result, result_bad_request);
    EXPECT_EQ(p.command(0, 8, tur, 0).result, result_bad_request);
    // Id 9 is a valid number with no target behind it, so the request is accepted and then fails
    // on the bus, again with an interrupt.
    ScsiOutcome r = p.command(9, 0, tur, 0);
    EXPECT_EQ(r.result, result_selection_timeout);
    EXPECT_TRUE(r.interrupt);
    // Data the wrong way round.
    EXPECT_EQ(p.command(0, 0, read10(0, 1), 512, true, std::vector<uint8_t>(512)).result, result_phase_error);
    EXPECT_EQ(p.command(0, 0, tur, 0).result, result_ok) << "the target is free again";
    // A buffer that is not RAM.
    p.wr(reg_buf_addr, 0x00f00000);
    p.wr(reg_buf_len, 512);
    p.wr(reg_flags, 0);
    p.wr(reg_go, 1);
    ASSERT_TRUE(p.wait_idle());
    // The registers still hold the TEST UNIT READY, which moves no data. The error shows that the
    // buffer is checked up front, whether or not the command would use it.
    EXPECT_EQ(p.rd(reg_result), result_dma_error);
    // Writes while busy are ignored.
    p.wr(reg_target, 9);
    p.wr(reg_go, 1);
    // No virtual time is let pass after GO, so the board is still busy when this write arrives.
    p.wr(reg_target, 0);
    EXPECT_EQ(p.rd(reg_target), 9u);
    ASSERT_TRUE(p.wait_idle());
}

TEST(ScsiTestHost, CommandLineErrors) {
    Scratch s;
    std::string img = s.disk("d", 8);
    // Each case pairs a command line with a fragment of the expected message. The search is for a
    // substring, so the rest of the wording may change freely.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-drive", "if=scsi,id=0,file=" + img}, "there is no SCSI board 0"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=7,file=" + img}, "the board's own"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + img, "-drive", "if=scsi,id=1,file=" + img}, "two units"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,file=" + img}, "id= is required"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=16,file=" + img}, "id= takes"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=1"}, "file= is required"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + img + ",fault=busy"}, "busy:N"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + img + ",fault=melt"}, "fault= of a SCSI unit"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + img + ",vendor=TOOLONGNAME"}, "at most 8"},
        {{"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + img + ",caps=fast"}, "caps= takes"},
        {{"-scsi-board", "esp"}, "-scsi-board takes testhost"},
    };
    for (const auto& [args, text] : cases) {
        // The port stores errors from parsing and from attaching the drives in the same string.
        // When parsing fails there is no machine at all, so only p.error may be used here.
        ScsiTestPort p(args);
        EXPECT_NE(p.error.find(text), std::string::npos) << p.error;
    }
    ScsiTestPort missing({"-scsi-board", "testhost", "-drive", "if=scsi,id=1,file=" + s.dir + "/none"});
    // The message names the unit as bus, id and LUN: bus 0, id 1, LUN 0.
    EXPECT_NE(missing.error.find("scsi.0.1.0"), std::string::npos) << missing.error;
}

TEST(ScsiTestHost, MediaEventsOnARemovableUnit) {
    Scratch s;
    std::string first = s.disk("first", 64), second = s.disk("second", 128);
    // The events fall at 1, 2 and 3 ms of virtual time. The waits below stop shortly after each
    // one, so adding a longer wait between the steps would let two events through at once.
    ScsiTestPort p({"-scsi-board", "testhost", "-drive", "if=scsi,id=2,removable=on,file=" + first,
                    "-media-event", "0.001:scsi.0.2.0:eject", "-media-event", "0.002:scsi.0.2.0:eject",
                    "-media-event", "0.003:scsi.0.2.0:insert=" + second});
    ASSERT_EQ(p.error, "");
    std::vector<std::string> log;
    p.m->on_log = [&](Machine::LogKind, const std::string& t) { log.push_back(t); };
    EXPECT_EQ(p.command(2, 0, {0x1e, 0, 0, 0, 1, 0}, 0).status, 0u);   // PREVENT
    p.wait(1100 * us);
    // The first eject met the lock: it is reported in the log and leaves the disk where it was.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("scsi.0.2.0"), std::string::npos) << log[0];
    EXPECT_EQ(p.command(2, 0, tur, 0).status, 0u) << "the locked disk stayed in";
    EXPECT_EQ(p.command(2, 0, {0x1e, 0, 0, 0, 0, 0}, 0).status, 0u);   // ALLOW
    p.wait(1000 * us);
    ScsiOutcome r = p.command(2, 0, tur, 0);
    EXPECT_EQ(r.sense[2], 6) << "the change is told first";
    EXPECT_EQ(r.sense[12], 0x28);
    r = p.command(2, 0, tur, 0);
    // With the attention delivered, the next command sees the lasting state: key 2, not ready,
    // with code 0x3a for no medium.
    EXPECT_EQ(r.sense[2], 2);
    EXPECT_EQ(r.sense[12], 0x3a);
    p.wait(1000 * us);
    r = p.command(2, 0, tur, 0);
    EXPECT_EQ(r.sense[2], 6);
    EXPECT_EQ(r.sense[12], 0x28);
    r = p.command(2, 0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    // Block 127 is the last of the 128 in the second image; the first image would have answered
    // 63.
    EXPECT_EQ(r.data[3], 127);
    // A fixed disk has no such events.
    ScsiTestPort fixed({"-scsi-board", "testhost", "-drive", "if=scsi,id=2,file=" + first, "-media-event", "1:scsi.0.2.0:eject"});
    EXPECT_NE(fixed.error.find("fixed disk"), std::string::npos) << fixed.error;
}

TEST(ScsiTestHost, DiskLogHoldsTheUnitsWrites) {
    Scratch s;
    std::string log = s.dir + "/log";
    ScsiTestPort p({"-scsi-board", "testhost", "-disk-log", log, "-drive", "if=scsi,id=4,lun=1,file=" + s.disk("d", 64)});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.command(4, 1, write10(33, 1), 512, true, std::vector<uint8_t>(512, 0x77)).status, 0u);
    // SYNCHRONIZE CACHE, which is logged as a flush record after the write.
    EXPECT_EQ(p.command(4, 1, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0).status, 0u);
    // Destroys the machine before the log is read, so that whatever it still holds has been
    // written out.
    p.m.reset();
    FILE* f = fopen(log.c_str(), "rb");
    ASSERT_TRUE(f);
    // Larger than the expected log, so a surplus record would show up in n.
    std::vector<uint8_t> b(4096);
    size_t n = fread(b.data(), 1, b.size(), f);
    fclose(f);
    std::string name = "scsi.0.4.1";
    // The 8-byte file header and the write record: 2 bytes, the name, 16 bytes of fields and the
    // 512 data bytes. With the 10-character name that is 548, and the flush record adds 28 without
    // data, 576 in all.
    size_t write_record = 8 + 2 + name.size() + 16 + 512;
    ASSERT_EQ(n, write_record + 2 + name.size() + 16);
    EXPECT_EQ(b[8], DiskWriteLog::kind_write);
    EXPECT_EQ(std::string(b.begin() + 10, b.begin() + 10 + long(name.size())), name);
    // The block number is in the second half of the 16 bytes of fields, which puts it at byte 28.
    EXPECT_EQ(b[10 + name.size() + 8], 33);
    EXPECT_EQ(b[write_record], DiskWriteLog::kind_flush);
}

} // namespace
