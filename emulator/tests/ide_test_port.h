// The task-file registers of one IDE interface as the kernel's driver reaches them through
// the machine's bus, for the tests of the drives behind it.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "board/machine.h"

namespace ruze {

constexpr Picoseconds us = ps_per_second / 1'000'000;

// One interface's registers at `base` (offsets 0x00, 0x06 ... 0x1e) and its control register.
struct Port {
    Machine& m;
    uint32_t base, control;
    enum { data = 0x00, error = 0x06, nsect = 0x0a, sector = 0x0e, lcyl = 0x12, hcyl = 0x16, select = 0x1a, status = 0x1e };

    uint8_t in(uint32_t off) {
        uint64_t v = 0;
        EXPECT_TRUE(m.bus.read(base + off, 1, v));
        return uint8_t(v);
    }
    void out(uint32_t off, uint8_t v) { EXPECT_TRUE(m.bus.write(base + off, 1, v)); }
    uint8_t alt() {
        uint64_t v = 0;
        m.bus.read(control, 1, v);
        return uint8_t(v);
    }
    void ctl(uint8_t v) { m.bus.write(control, 1, v); }
    uint16_t word() {
        uint64_t v = 0;
        m.bus.read(base, 2, v);
        return uint16_t(v);
    }
    void put_word(uint16_t w) { m.bus.write(base, 2, w); }
    void wait(Picoseconds dt = 100 * us) {
        m.timeline.advance(dt);
        m.timeline.run_due();
    }
    // A 28-bit LBA task file and command, the kernel's order of writes.
    void lba28(unsigned unit, uint32_t lba, uint8_t count, uint8_t cmd) {
        out(error, 0);
        out(nsect, count);
        out(sector, uint8_t(lba));
        out(lcyl, uint8_t(lba >> 8));
        out(hcyl, uint8_t(lba >> 16));
        out(select, uint8_t(0xe0 | unit << 4 | ((lba >> 24) & 0x0f)));
        out(status, cmd);
    }
    void lba48(uint64_t lba, uint16_t count, uint8_t cmd) {
        out(error, 0);
        out(nsect, uint8_t(count >> 8));
        out(sector, uint8_t(lba >> 24));
        out(lcyl, uint8_t(lba >> 32));
        out(hcyl, uint8_t(lba >> 40));
        out(error, 0);
        out(nsect, uint8_t(count));
        out(sector, uint8_t(lba));
        out(lcyl, uint8_t(lba >> 8));
        out(hcyl, uint8_t(lba >> 16));
        out(select, 0xe0);
        out(status, cmd);
    }
    std::vector<uint8_t> read_block(unsigned sectors = 1) {
        std::vector<uint8_t> b;
        for (unsigned i = 0; i < 256 * sectors; i++) {
            uint16_t w = word();
            b.push_back(uint8_t(w >> 8));
            b.push_back(uint8_t(w));
        }
        return b;
    }
    void write_block(const uint8_t* p, unsigned sectors = 1) {
        for (unsigned i = 0; i < 256 * sectors; i++) put_word(uint16_t(p[2 * i] << 8 | p[2 * i + 1]));
    }
};

} // namespace ruze
