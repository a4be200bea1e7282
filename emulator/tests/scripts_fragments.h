// Hand-assembled 53C710 instructions and a rig of host memory, a bus with one numbered disk
// and a SCRIPTS engine, for the engine's and the program's tests.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>
#include "scsi/scripts_engine.h"
#include "scsi_disk_rig.h"

namespace ruze::frag {

// The values are the three phase lines as SBCL shows them in its low bits. They go into bits 24 to
// 26 of an instruction unchanged.
enum : uint32_t { p_data_out = 0, p_data_in = 1, p_command = 2, p_status = 3, p_msg_out = 6, p_msg_in = 7 };
// Register numbers of the 53C710.
enum : uint32_t { r_scntl0 = 0x00, r_sxfer = 0x05, r_sfbr = 0x08, r_sbcl = 0x0b, r_dstat = 0x0c, r_sstat0 = 0x0d,
                  r_dsa = 0x10, r_ctest2 = 0x16, r_ctest7 = 0x1b, r_temp = 0x1c, r_dfifo = 0x20, r_istat = 0x21,
                  r_ctest8 = 0x22, r_lcrc = 0x23, r_dbc = 0x24, r_dnad = 0x28, r_dsp = 0x2c, r_dsps = 0x30,
                  r_scratch = 0x34, r_dmode = 0x38, r_dien = 0x39, r_dcntl = 0x3b, r_sien = 0x03 };

using Words = std::vector<uint32_t>;
// The count must fit in the low 24 bits or it would spill into the phase: move(1000, data,
// p_data_in) is 0x090003e8.
inline Words move(uint32_t n, uint32_t addr, uint32_t phase) { return {0x08000000u | phase << 24 | n, addr}; }
// The second word is an offset from DSA; count and address are read from the table when the
// instruction runs.
inline Words move_table(uint32_t off, uint32_t phase) { return {0x18000000u | phase << 24, off}; }
inline Words select_atn(uint32_t id, uint32_t alt) { return {0x41000000u | (1u << id) << 16, alt}; }
inline Words select_atn_table(uint32_t off, uint32_t alt) { return {0x43000000u | off, alt}; }
inline Words wait_disconnect() { return {0x48000000u, 0}; }
inline Words wait_reselect(uint32_t alt) { return {0x50000000u, alt}; }
inline Words set_atn() { return {0x58000008u, 0}; }
inline Words clear_atn() { return {0x60000008u, 0}; }
inline Words clear_ack() { return {0x60000040u, 0}; }
inline Words jump(uint32_t a) { return {0x80080000u, a}; }
inline Words call(uint32_t a) { return {0x88080000u, a}; }
inline Words ret() { return {0x90080000u, 0}; }
inline Words interrupt(uint32_t code) { return {0x98080000u, code}; }
inline Words jump_when(uint32_t phase, uint32_t a) { return {0x800b0000u | phase << 24, a}; }
inline Words jump_if(uint32_t phase, uint32_t a) { return {0x800a0000u | phase << 24, a}; }
inline Words int_when_not(uint32_t phase, uint32_t code) { return {0x98030000u | phase << 24, code}; }
// Bits set in `mask` are left out of the compare with SFBR.
inline Words jump_data(uint8_t data, uint8_t mask, uint32_t a, bool if_true = true) {
    return {(if_true ? 0x800c0000u : 0x80040000u) | uint32_t(mask) << 8 | data, a};
}
inline Words reg_set(uint32_t reg, uint8_t v) { return {0x78000000u | reg << 16 | uint32_t(v) << 8, 0}; }
// The operation goes to bits 24 to 26, the register to bit 16 up and the immediate to bits 8 to
// 15: adding 0x2c to SCRATCH0 is 0x7e342c00. reg_set is the same form with operation 0.
inline Words reg_op(uint32_t alu, uint32_t reg, uint8_t v) { return {0x78000000u | alu << 24 | reg << 16 | uint32_t(v) << 8, 0}; }
inline Words reg_to_sfbr(uint32_t reg) { return {0x72000000u | reg << 16, 0}; }
inline Words sfbr_to_reg(uint32_t reg) { return {0x6a000000u | reg << 16, 0}; }
// Three words, unlike the two-word forms above, so the following instruction lies 12 bytes on.
inline Words memmove(uint32_t n, uint32_t src, uint32_t dst) { return {0xc0000000u | n, src, dst}; }

constexpr uint32_t window = 0x40000;   // the chip's registers as its own DMA sees them
constexpr uint32_t code = 0x1000, data = 0x8000;

// Members are built in order: the bus needs the timeline and the chip needs the bus. The chip's
// callbacks capture `this`, so a rig must stay where it was constructed.
struct Rig {
    Timeline timeline;
    ScsiBus bus{timeline};
    std::unique_ptr<AtapiDisk> disk;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000);
    ScriptsEngine chip;
    unsigned irq_edges = 0;

    explicit Rig(const ScsiTargetConfig& config = {}, ScriptsChip kind = ScriptsChip::ncr53c710) : chip(bus, kind) {
        disk = attach_numbered_disk(bus, timeline, config);
        chip.dma_read = [this](uint32_t a, uint8_t* out, uint32_t n) {
            // The range is tested in two parts because a + n could wrap in 32 bits: 0xfffffff0 +
            // 0x20 would come out as 0x10 and look valid.
            if (a > mem.size() || n > mem.size() - a) return false;
            memcpy(out, &mem[a], n);
            return true;
        };
        chip.dma_write = [this](uint32_t a, const uint8_t* d, uint32_t n) {
            if (a > mem.size() || n > mem.size() - a) return false;
            memcpy(&mem[a], d, n);
            return true;
        };
        // Adding the bool counts assertions of the line and ignores its release.
        chip.on_irq = [this](bool on) { irq_edges += on; };
        chip.set_register_window(window, chip.register_count());
        chip.write_register(r_dien, 0x3d);
        chip.write_register(r_scntl0, 0xcc);
        // The two chips keep their SCSI interrupt enables under different register numbers, so the
        // setup depends on `kind`.
        if (kind == ScriptsChip::ncr53c770) {
            chip.write_register(0x40, 0x8f);   // SIEN0, SIEN1: the fatal conditions
            chip.write_register(0x41, 0x05);
            chip.write_register(0x48, 0x0c);   // STIME0: selection time-out on
        } else {
            chip.write_register(r_sien, 0xaf);
        }
    }
    // Host memory is big-endian: the byte at the lowest address is the high one, as put() stores
    // it.
    uint32_t word(uint32_t a) const { return uint32_t(mem[a]) << 24 | mem[a + 1] << 16 | mem[a + 2] << 8 | mem[a + 3]; }
    void put(uint32_t a, uint32_t v) {
        for (int i = 0; i < 4; i++) mem[a + i] = uint8_t(v >> (24 - 8 * i));
    }
    // Lays instructions out from `at`; answers the address past them.
    uint32_t load(uint32_t at, std::initializer_list<Words> program) {
        // Instructions may differ in length; `at` advances by four for each word, so the result
        // can be passed straight to another load().
        for (const Words& w : program)
            for (uint32_t v : w) put(at, v), at += 4;
        return at;
    }
    // Writing DSP is what sets the chip going.
    void start(uint32_t at) { chip.write_register32(r_dsp, at); }
    // Virtual time until the chip halts; false when it never did.
    bool settle(Picoseconds limit = 2 * ps_per_second) {
        const Picoseconds step = 10'000'000;   // 10 us
        // A chip that has already halted returns true at once without moving virtual time.
        for (Picoseconds t = 0; t < limit && chip.running(); t += step) {
            timeline.advance(step);
            // advance() is followed by run_due() in each step, so events such as a selection
            // time-out are carried out before the chip is looked at again.
            timeline.run_due();
        }
        return !chip.running();
    }
    uint32_t dsps() { return chip.read_register32(r_dsps); }
    uint32_t dsp() { return chip.read_register32(r_dsp); }
};

} // namespace ruze::frag
