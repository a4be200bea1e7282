// The 53C9x model on a bus with one disk: identification by the configuration registers,
// selection (answered and timed out), the status and message bytes, and a data phase moved
// through the port of a board without a DMA engine.
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <vector>
#include "board/atapi_disk.h"
#include "backend/disk_image.h"
#include "scsi/esp.h"
#include "scsi/scsi_target.h"
#include "scsi_disk_rig.h"

using namespace ruze;

namespace {

constexpr Picoseconds us = ps_per_second / 1'000'000;

struct Rig {
    Timeline timeline;
    ScsiBus bus{timeline};
    std::unique_ptr<AtapiDisk> disk;
    Esp chip;

    explicit Rig(Esp::Part part = Esp::Part::fas216) : chip(bus, part) {
        disk = attach_numbered_disk(bus, timeline);
        chip.write_register(8, 0x17);
    }
    // Virtual time runs until the chip interrupts; the interrupt register (reading clears it).
    int wait_int(Picoseconds limit = 100'000 * us) {
        for (Picoseconds t = 0; t < limit && !chip.interrupting(); t += us) {
            timeline.advance(us);
            timeline.run_due();
        }
        return chip.interrupting() ? chip.read_register(5) : -1;
    }
    // IDENTIFY and the CDB through the FIFO, then select with ATN.
    int select(unsigned id, std::vector<uint8_t> cdb) {
        chip.write_register(4, uint8_t(id));
        chip.write_register(5, 10);
        chip.write_register(2, 0x80);
        for (uint8_t b : cdb) chip.write_register(2, b);
        chip.write_register(3, 0x42);
        return wait_int();
    }
    // Status and message, then the target lets go of the bus.
    void finish(uint8_t status) {
        chip.write_register(3, 0x11);
        EXPECT_EQ(wait_int(), 0x08);
        EXPECT_EQ(chip.read_register(7) & 0x1f, 2);
        EXPECT_EQ(chip.read_register(2), status);
        EXPECT_EQ(chip.read_register(2), 0x00);   // COMMAND COMPLETE
        chip.write_register(3, 0x12);
        EXPECT_EQ(wait_int(), 0x20);
    }
};

TEST(Esp, PartsToldApartByWhatTheyKeep) {
    struct Case { Esp::Part part; uint8_t cfg2, cfg3, family; };
    const Case cases[] = {
        {Esp::Part::esp100, 0x00, 0x00, 0x00}, {Esp::Part::esp100a, 0x0a, 0x00, 0x00},
        {Esp::Part::esp236, 0x0a, 0x05, 0x00}, {Esp::Part::fas216, 0x0a, 0x05, 0x12},
        {Esp::Part::fas366, 0x0a, 0x05, 0x50},
    };
    for (const Case& c : cases) {
        Rig r(c.part);
        r.chip.write_register(11, 0x0a);
        EXPECT_EQ(r.chip.read_register(11), c.cfg2);
        r.chip.write_register(12, 0x05);
        EXPECT_EQ(r.chip.read_register(12), c.cfg3);
        EXPECT_EQ(r.chip.read_register(14), 0) << "no family before the feature enable";
        r.chip.write_register(11, 0x40);
        EXPECT_EQ(r.chip.read_register(14), c.family);
    }
}

TEST(Esp, SelectionOfAnAbsentIdTimesOut) {
    Rig r;
    EXPECT_EQ(r.select(3, {0x00, 0, 0, 0, 0, 0}), 0x20);
    EXPECT_EQ(r.chip.read_register(6) & 7, 0);
    EXPECT_FALSE(r.chip.interrupting());
}

TEST(Esp, ResetInterruptFollowsConfigurationOne) {
    Rig r;
    r.chip.write_register(8, 0x57);
    r.chip.write_register(3, 0x03);
    EXPECT_FALSE(r.chip.interrupting());
    r.chip.write_register(8, 0x17);
    r.chip.write_register(3, 0x03);
    EXPECT_EQ(r.wait_int(), 0x80);
}

TEST(Esp, CommandStatusAndMessage) {
    Rig r;
    EXPECT_EQ(r.select(0, {0x00, 0, 0, 0, 0, 0}), 0x18);
    EXPECT_EQ(r.chip.read_register(6) & 7, 4);
    EXPECT_EQ(r.chip.read_register(4) & 7, 3);   // STATUS
    r.finish(0x00);
    // A READ of a block past the end: CHECK CONDITION.
    EXPECT_EQ(r.select(0, {0x28, 0, 0, 0, 1, 0, 0, 0, 1, 0}), 0x18);
    r.finish(0x02);
}

TEST(Esp, DataThroughTheBoardPortEndsWithCountZero) {
    Rig r;
    ASSERT_EQ(r.select(0, {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}), 0x18);
    ASSERT_EQ(r.chip.read_register(4) & 7, 1);   // DATA IN
    r.chip.write_register(0, 0x00);
    r.chip.write_register(1, 0x02);
    r.chip.write_register(3, 0x90);
    EXPECT_FALSE(r.chip.interrupting()) << "nothing moves until the processor reads the port";
    std::vector<uint8_t> got;
    for (int i = 0; i < 128; i++) {
        uint8_t w[4];
        ASSERT_EQ(r.chip.dma_port_read(w, 4), 4u);
        got.insert(got.end(), w, w + 4);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(512, 5));
    EXPECT_EQ(r.wait_int(), 0x10);
    EXPECT_EQ(r.chip.read_register(4) & 0x17, 0x13);   // count zero, STATUS
    uint8_t w[4];
    EXPECT_EQ(r.chip.dma_port_read(w, 4), 0u) << "the port moves nothing after the count";
    r.finish(0x00);
}

// A guest that keeps issuing commands without ever reading the interrupt register costs the
// emulator no memory: only a few interrupts wait behind the one shown.
TEST(Esp, InterruptsWaitingBehindAnUnreadOneAreBounded) {
    Rig r;
    for (int i = 0; i < 100000; i++) r.chip.write_register(3, 0x7f);
    int reads = 0;
    while (r.chip.interrupting() && reads < 100000) {
        EXPECT_EQ(r.chip.read_register(5), 0x40);
        reads++;
    }
    EXPECT_LE(reads, 17);
    EXPECT_FALSE(r.chip.interrupting());
}

} // namespace
