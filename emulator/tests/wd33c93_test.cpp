// The WD33C93 model as its drivers use it: the parts told apart at reset, the register file
// the GVP probe checks, select-and-transfer by DMA, the time-out, a command written over a
// pending interrupt, and a target that disconnects inside select-and-transfer.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "board/atapi_disk.h"
#include "backend/disk_image.h"
#include "scsi/scsi_target.h"
#include "scsi_disk_rig.h"
#include "scsi/wd33c93.h"

using namespace ruze;

namespace {

constexpr Picoseconds us = ps_per_second / 1'000'000;

struct Rig {
    Timeline timeline;
    ScsiBus bus{timeline};
    std::unique_ptr<AtapiDisk> disk;
    Wd33c93 chip;
    std::vector<uint8_t> memory = std::vector<uint8_t>(4096, 0);
    size_t dma_at = 0;
    bool dma_on = false;

    explicit Rig(Wd33c93::Part part, ScsiTargetConfig config = {}) : chip(bus, part) {
        disk = attach_numbered_disk(bus, timeline, config);
        chip.dma = [this](ScsiBus& b, bool in, size_t max) -> size_t {
            if (!dma_on) return 0;
            size_t n = std::min(max, memory.size() - dma_at);
            size_t k = in ? b.take(&memory[dma_at], n) : b.give(&memory[dma_at], n);
            dma_at += k;
            return k;
        };
    }
    void set(uint8_t reg, uint8_t v) { chip.write_sasr(reg), chip.write_scmd(v); }
    uint8_t get(uint8_t reg) { return chip.write_sasr(reg), chip.read_scmd(); }
    // Lets virtual time run until the chip interrupts; its SCSI status (reading it clears INT).
    int wait_int(Picoseconds limit = 100'000 * us) {
        for (Picoseconds t = 0; t < limit && !(chip.read_asr() & 0x80); t += us) {
            timeline.advance(us);
            timeline.run_due();
        }
        return chip.read_asr() & 0x80 ? get(0x17) : -1;
    }
    void reset() {
        set(0x00, 0x08 | 7);
        set(0x18, 0x00);
    }
    // Reset, and the unit attention the bus reset left taken.
    void reset_and_settle() {
        reset();
        wait_int();
        read_blocks_sat(0, 1, false);
        wait_int();
        dma_at = 0;
        dma_on = false;
    }
    void read_blocks_sat(uint32_t lba, uint8_t blocks, bool enable_reselect) {
        const uint8_t cdb[10] = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, blocks, 0};
        chip.write_sasr(0x03);
        for (uint8_t b : cdb) chip.write_scmd(b);
        set(0x00, 10);
        set(0x0f, 0);
        set(0x15, 0x40);
        set(0x16, enable_reselect ? 0x80 : 0);
        uint32_t n = blocks * 512u;
        chip.write_sasr(0x12);
        chip.write_scmd(uint8_t(n >> 16)), chip.write_scmd(uint8_t(n >> 8)), chip.write_scmd(uint8_t(n));
        set(0x01, 0x8c);
        set(0x10, 0);
        dma_on = true;
        set(0x18, 0x08);
    }
};

TEST(Wd33c93, PartsToldApartAtReset) {
    struct Row { Wd33c93::Part part; int reset_status; uint8_t tag; } rows[] = {
        {Wd33c93::Part::wd33c93, 0x00, 0x00}, {Wd33c93::Part::a, 0x01, 0x00}, {Wd33c93::Part::b, 0x01, 0xa5}};
    for (const Row& r : rows) {
        Rig rig(r.part);
        rig.reset();
        EXPECT_EQ(rig.wait_int(), r.reset_status);
        EXPECT_EQ(rig.get(0x03), Wd33c93::revision);
        rig.set(0x1a, 0xa5);
        EXPECT_EQ(rig.get(0x1a), r.tag);
    }
}

TEST(Wd33c93, RegisterFileAsTheProbeSeesIt) {
    Rig rig(Wd33c93::Part::b);
    EXPECT_EQ(rig.chip.read_asr() & 0x08, 0);
    EXPECT_EQ(rig.get(0x1f), rig.chip.read_asr());
    rig.set(0x1e, 0x00);
    EXPECT_EQ(rig.get(0x1e), 0xff);
    uint8_t sr = rig.get(0x17);
    rig.set(0x17, uint8_t(~sr));
    EXPECT_EQ(rig.get(0x17), sr);
    rig.set(0x02, 0x5a);
    EXPECT_EQ(rig.get(0x02), 0x5a);
    // The address moves on after the transfer count's bytes, but stays on the data register.
    rig.chip.write_sasr(0x12);
    rig.chip.write_scmd(1), rig.chip.write_scmd(2), rig.chip.write_scmd(3);
    rig.chip.write_sasr(0x12);
    EXPECT_EQ(rig.chip.read_scmd(), 1);
    EXPECT_EQ(rig.chip.read_scmd(), 2);
    EXPECT_EQ(rig.chip.read_scmd(), 3);
    rig.chip.write_sasr(0x19);
    rig.chip.write_scmd(0x11), rig.chip.write_scmd(0x22);
    EXPECT_EQ(rig.chip.read_scmd(), 0x22);
}

TEST(Wd33c93, SelectAndTransferByDma) {
    Rig rig(Wd33c93::Part::b);
    rig.reset_and_settle();
    rig.read_blocks_sat(5, 2, false);
    EXPECT_EQ(rig.wait_int(), 0x16);
    EXPECT_EQ(rig.get(0x10), 0x60);
    EXPECT_EQ(rig.get(0x0f), 0x00);   // GOOD
    EXPECT_EQ(rig.dma_at, 1024u);
    EXPECT_EQ(rig.memory[0], 5);
    EXPECT_EQ(rig.memory[1023], 6);
    EXPECT_EQ(rig.chip.read_asr() & 0x80, 0);
}

TEST(Wd33c93, SelectionTimeOutAndIgnoredCommand) {
    Rig rig(Wd33c93::Part::a);
    rig.reset();
    rig.set(0x02, 20);
    rig.set(0x15, 3);   // nobody there
    rig.set(0x18, 0x06);   // ignored: the reset interrupt is still pending
    EXPECT_TRUE(rig.chip.read_asr() & 0x40);
    EXPECT_EQ(rig.wait_int(), 0x01);
    rig.set(0x18, 0x06);
    EXPECT_EQ(rig.wait_int(), 0x42);
}

TEST(Wd33c93, DisconnectInsideSelectAndTransferThenReselection) {
    ScsiTargetConfig config;
    config.disconnect = true;
    for (Wd33c93::Part part : {Wd33c93::Part::b, Wd33c93::Part::wd33c93}) {
        Rig rig(part, config);
        rig.reset_and_settle();
        rig.read_blocks_sat(9, 1, true);
        EXPECT_EQ(rig.wait_int(), 0x85);
        EXPECT_EQ(rig.get(0x10), 0x42);
        if (part == Wd33c93::Part::b) {
            EXPECT_EQ(rig.wait_int(), 0x81);
            EXPECT_EQ(rig.get(0x16) & 7, 0);
            EXPECT_EQ(rig.get(0x19), 0x80);   // the IDENTIFY, with ACK held
            rig.set(0x18, 0x03);
        } else {
            EXPECT_EQ(rig.wait_int(), 0x80);
            EXPECT_EQ(rig.wait_int(), 0x8f);   // the IDENTIFY is the host's to read
            rig.set(0x01, 0x0c);
            rig.set(0x18, 0xa0);
            rig.timeline.advance(us), rig.timeline.run_due();
            EXPECT_TRUE(rig.chip.read_asr() & 0x01);
            EXPECT_EQ(rig.get(0x19), 0x80);
            EXPECT_EQ(rig.wait_int(), 0x20);
            rig.set(0x18, 0x03);
        }
        // The target asks for DATA IN; the rest by select-and-transfer from phase 0x45.
        EXPECT_EQ(rig.wait_int(), 0x89);
        rig.set(0x01, 0x8c);
        rig.set(0x10, 0x45);
        rig.set(0x18, 0x08);
        EXPECT_EQ(rig.wait_int(), 0x16);
        EXPECT_EQ(rig.memory[0], 9);
        EXPECT_EQ(rig.memory[511], 9);
    }
}

} // namespace
