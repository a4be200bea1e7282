// The physical bus: RAM regions and their aliases, device windows, the open bus of the
// Amiga's 24-bit space and transfer errors above it.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "board/machine.h"
#include "board/physical_bus.h"

using namespace ruze;

namespace {

// Records every access it gets, answers reads with the offset's low byte.
class ProbeDevice final : public Device {
public:
    struct Access { uint32_t offset; unsigned size; bool write; uint32_t value; };
    std::vector<Access> log;
    uint32_t read(uint32_t offset, unsigned size) override {
        log.push_back({offset, size, false, 0});
        return 0x11223344u >> (8 * (4 - size)) & (size == 4 ? ~0u : (1u << (8 * size)) - 1);
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override { log.push_back({offset, size, true, value}); }
};

} // namespace

TEST(Bus, RamIsBigEndianAndAliasesShareBytes) {
    PhysicalBus bus;
    std::vector<uint8_t> ram(0x100000);
    bus.map_ram(0x08000000, 0x100000, ram.data(), "board RAM");
    bus.map_ram(0xfff00000, 0x80000, ram.data() + 0x80000, "vector window");
    ASSERT_TRUE(bus.write(0xfff00500, 4, 0x48000000));
    uint64_t v = 0;
    ASSERT_TRUE(bus.read(0x08080500, 4, v));
    EXPECT_EQ(v, 0x48000000u);
    EXPECT_EQ(ram[0x80500], 0x48);
    ASSERT_TRUE(bus.write(0x08000000, 8, 0x0102030405060708ull));
    ASSERT_TRUE(bus.read(0x08000002, 2, v));
    EXPECT_EQ(v, 0x0304u);
    uint32_t avail = 0;
    EXPECT_EQ(bus.ram_pointer(0xfff7f000, avail), ram.data() + 0xff000);
    EXPECT_EQ(avail, 0x1000u);
}

TEST(Bus, HolesBelow16MbFloatAndAboveAreTransferErrors) {
    PhysicalBus bus;
    bus.set_open_bus(0xff);
    uint64_t v = 0;
    for (unsigned size : {1u, 2u, 4u, 8u}) {
        EXPECT_TRUE(bus.read(0x00f00000, size, v));
        EXPECT_EQ(v, size == 8 ? ~0ull : (1ull << (8 * size)) - 1) << size;
        EXPECT_TRUE(bus.write(0x00c00001, size, 0));
    }
    EXPECT_FALSE(bus.read(0x40000000, 4, v));
    EXPECT_FALSE(bus.write(0x7ffffffc, 2, 0));
    uint32_t avail;
    EXPECT_EQ(bus.ram_pointer(0x00f00000, avail), nullptr);
}

TEST(Bus, DeviceAccessesArriveWithOffsetAndWidth) {
    PhysicalBus bus;
    ProbeDevice dev;
    bus.map_device(0xdff000, 0x1000, &dev, "probe");
    uint64_t v = 0;
    ASSERT_TRUE(bus.read(0xdff01e, 2, v));
    ASSERT_TRUE(bus.write(0xdff0c0, 4, 0x001ff000));
    ASSERT_TRUE(bus.write(0xdff100, 8, 0xaabbccdd11223344ull));
    ASSERT_EQ(dev.log.size(), 4u);
    EXPECT_EQ(dev.log[0].offset, 0x01eu);
    EXPECT_EQ(dev.log[0].size, 2u);
    EXPECT_EQ(v, 0x1122u);
    EXPECT_TRUE(dev.log[1].write);
    EXPECT_EQ(dev.log[1].value, 0x001ff000u);
    // A doubleword is two words, high first.
    EXPECT_EQ(dev.log[2].offset, 0x100u);
    EXPECT_EQ(dev.log[2].value, 0xaabbccddu);
    EXPECT_EQ(dev.log[3].offset, 0x104u);
    EXPECT_EQ(dev.log[3].value, 0x11223344u);
}

TEST(Bus, AccessStraddlingRamAndHoleIsSplitPerByte) {
    PhysicalBus bus;
    std::vector<uint8_t> ram(0x1000, 0);
    bus.map_ram(0x1000, 0x1000, ram.data(), "ram");
    ASSERT_TRUE(bus.write(0x1ffe, 4, 0xa1b2c3d4));
    EXPECT_EQ(ram[0xffe], 0xa1);
    EXPECT_EQ(ram[0xfff], 0xb2);
    uint64_t v = 0;
    ASSERT_TRUE(bus.read(0x1ffe, 4, v));
    EXPECT_EQ(v, 0xa1b2ffffu);
}

// Any access a guest can make to the Amiga side is answered and breaks nothing: random
// addresses, widths and values over the 24-bit space and the board's windows, then time
// passes with whatever timers and DMA the writes left running.
TEST(Bus, RandomGuestAccessesAreAlwaysAnswered) {
    for (const std::string& preset : machine_preset_names()) {
        SCOPED_TRACE(preset);
        MachineConfig c;
        machine_preset(preset, c);
        c.clock_start = ClockTime{};
        Machine m(c);
        std::mt19937 rng(1234);
        const uint32_t windows[][2] = {
            {0x000000, 0x1000000}, {0xbfd000, 0x2000}, {0xdff000, 0x1000}, {0xf60000, 0x40},
            {0xdc0000, 0x40}, {0xda8000, 0x4000}, {0xa00000, 0x50000}, {0xe90000, 0x10000},
        };
        for (int i = 0; i < 200000; i++) {
            const auto& w = windows[rng() % std::size(windows)];
            uint32_t pa = w[0] + rng() % w[1];
            unsigned size = 1u << (rng() % 4);
            uint64_t v = (uint64_t(rng()) << 32) | rng();
            // Keep the processor's view intact: the board may ask it to stop, nothing more.
            if (rng() % 2) ASSERT_TRUE(m.bus.write(pa, size, v)) << std::hex << pa;
            else ASSERT_TRUE(m.bus.read(pa, size, v)) << std::hex << pa;
            if (i % 1000 == 0) {
                m.timeline.advance(ps_per_second / 1000);
                m.timeline.run_due();
            }
        }
        m.timeline.advance(ps_per_second);
        m.timeline.run_due();
    }
}
