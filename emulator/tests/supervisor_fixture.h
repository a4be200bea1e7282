// A processor on a plain RAM bus for the supervisor-side tests: translation, exceptions,
// special registers and timers are driven through the interpreter state directly, or by
// short instruction sequences through the public Cpu.
#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "cpu/state.h"

namespace ruze::test {

struct RamBus : Bus {
    std::vector<uint8_t> ram;
    explicit RamBus(size_t bytes = 2u << 20) : ram(bytes) {}
    uint8_t* ram_pointer(uint32_t pa, uint32_t& avail) override {
        if (pa >= ram.size()) return nullptr;
        avail = uint32_t(ram.size() - pa);
        return ram.data() + pa;
    }
    bool read(uint32_t, unsigned, uint64_t&) override { return false; }
    bool write(uint32_t, unsigned, uint64_t) override { return false; }
    void put32(uint32_t pa, uint32_t v) {
        for (int i = 0; i < 4; ++i) ram[pa + i] = uint8_t(v >> (24 - 8 * i));
    }
    uint32_t get32(uint32_t pa) const {
        return uint32_t(ram[pa]) << 24 | ram[pa + 1] << 16 | ram[pa + 2] << 8 | ram[pa + 3];
    }
};

// Suggested PVRs, one per behaviour family.
constexpr uint32_t pvr_601 = 0x00010001, pvr_603e = 0x00060101, pvr_604e = 0x00090204,
                   pvr_750 = 0x00084202, pvr_7400 = 0x000c0209, pvr_7410 = 0x800c1104,
                   pvr_7450 = 0x80000201, pvr_generic = 0x00390000;

// Kernel machine states.
constexpr uint32_t msr_kernel_real = 0x1042, msr_kernel = 0x1072, msr_user = 0xd072;

struct Machine {
    Timeline timeline;
    RamBus bus;
    std::unique_ptr<Cpu::Impl> cpu;
    explicit Machine(uint32_t pvr, bool strict = false, bool tlb = true) {
        CpuConfig c;
        c.pvr = pvr;
        c.strict = strict;
        c.tlb = tlb;
        c.bus_hz = 66'666'667;
        cpu = std::make_unique<Cpu::Impl>(c, bus, timeline);
        cpu->init_model();
        cpu->set_msr(msr_kernel);
        cpu->pc = 0x00003000;
    }
    Cpu::Impl& s() { return *cpu; }
    // Translate, expecting success; returns the physical address.
    uint32_t pa(uint32_t ea, Access a = Access::load) {
        Translation t{};
        EXPECT_TRUE(cpu->translate(ea, a, t)) << std::hex << "ea 0x" << ea << " raised vector 0x" << cpu->pc;
        return t.pa;
    }
};

// Hashed page table helpers, in the architected layout.
inline uint32_t primary_hash(uint32_t vsid, uint32_t ea) { return ((vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff)) & 0x7ffff; }
inline uint32_t pteg_of(uint32_t sdr1, uint32_t hash) {
    return (sdr1 & 0xffff0000) | (((hash >> 10) & sdr1 & 0x1ff) << 16) | ((hash & 0x3ff) << 6);
}
inline uint32_t pte_word0(uint32_t vsid, uint32_t ea, bool secondary) {
    return 0x80000000 | vsid << 7 | (secondary ? 0x40 : 0) | ((ea >> 22) & 0x3f);
}

} // namespace ruze::test
