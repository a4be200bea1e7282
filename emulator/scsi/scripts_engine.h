// A SCRIPTS I/O processor (the NCR 53C7xx family) as an initiator on one ScsiBus: a register
// file the host reads and writes, and an engine that fetches instructions from host memory
// through the board's DMA and runs them. Only the 53C710's register file and instruction set
// are here; a chip is described by a ScriptsRegisterMap and a ScriptsChip value, so a later
// part adds its file and its extra instruction forms to this engine, not beside it.
//
// Register numbers are the chip's own (little-endian numbering: DSA 0x10 is its low byte).
// The board decides how they sit on its bus; the engine's own memory moves that hit the
// register window (`set_register_window`) use the big-endian lane swap of the Amiga boards:
// bus offset o is register o ^ 3, so a word written at window + 0x34 is SCRATCH.
//
// What the model keeps of the documented programming model:
//  - block moves (direct, indirect, table indirect) wait for REQ and stop on a phase
//    mismatch with DBC the bytes left, DNAD the next address, DSP past the move, and
//    DFIFO = DBC & 0x7F (nothing is ever left in flight); a MESSAGE OUT move drops ATN
//    before its last byte; a MESSAGE IN move holds ACK on its last byte until CLEAR ACK or
//    the next bus action;
//  - SELECT (with the alternate taken when a target reselected first), WAIT DISCONNECT,
//    WAIT RESELECT (alternate on SIGP), SET/CLEAR ATN, ACK, TARGET;
//  - register read/write with data, SHL, OR, XOR, AND, SHR, ADD and ADD WITH CARRY;
//  - JUMP, CALL (return address in TEMP), RETURN and INT, with WHEN/IF phase and masked
//    data compares on SFBR;
//  - the three-word memory move, into and out of the chip's own registers;
//  - DSTAT, SSTAT0 and ISTAT with their interrupt enables; ISTAT ABRT halts the chip (and
//    reports the abort even when it was idle), SIGP, soft reset; DCNTL single step.
// Every instruction is fetched from memory each time it runs: the programs modify
// themselves and the host rewrites a running schedule. The engine runs eagerly until it has
// to wait for the bus, halts with an interrupt, or has used its instruction budget; then it
// goes on after a little virtual time, so a runaway program never holds the emulator.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "scsi/scsi_bus.h"

namespace ruze {

enum class ScriptsChip { ncr53c710 };

// Where a chip keeps the registers the engine itself works with.
struct ScriptsRegisterMap {
    uint8_t scntl0, scntl1, sdid, sien, scid, sxfer, sodl, socl, sfbr, sidl, sbdl, sbcl;
    uint8_t dstat, sstat0, sstat1, sstat2, dsa, ctest0, ctest2, ctest7, temp, dfifo, istat;
    uint8_t ctest8, lcrc, dbc, dcmd, dnad, dsp, dsps, scratch, dmode, dien, dcntl;
    uint8_t size;   // bytes in the register file
};
extern const ScriptsRegisterMap ncr53c710_registers;

class ScriptsEngine final : public ScsiInitiator {
public:
    // DSTAT, SSTAT0 and ISTAT bits.
    enum : uint8_t { dstat_dfe = 0x80, dstat_bf = 0x20, dstat_abrt = 0x10, dstat_ssi = 0x08, dstat_sir = 0x04, dstat_iid = 0x01 };
    enum : uint8_t { sstat0_ma = 0x80, sstat0_sto = 0x20, sstat0_sel = 0x10, sstat0_sge = 0x08, sstat0_udc = 0x04, sstat0_rst = 0x02, sstat0_par = 0x01 };
    enum : uint8_t { istat_abrt = 0x80, istat_rst = 0x40, istat_sigp = 0x20, istat_con = 0x08, istat_sip = 0x02, istat_dip = 0x01 };

    ScriptsEngine(ScsiBus& bus, ScriptsChip chip);
    ~ScriptsEngine() override;

    // The board's DMA into host memory: false is a bus fault.
    std::function<bool(uint32_t addr, uint8_t* out, uint32_t n)> dma_read;
    std::function<bool(uint32_t addr, const uint8_t* data, uint32_t n)> dma_write;
    std::function<void(bool)> on_irq;
    // Events worth a trace line (-trace board): reselections and parity errors seen.
    std::function<void(const std::string&)> on_log;
    // Physical address at which the chip's memory moves reach its own registers.
    void set_register_window(uint32_t base, uint32_t size) { window_base_ = base, window_size_ = size; }

    uint8_t read_register(unsigned n);
    void write_register(unsigned n, uint8_t v);
    // The four-byte registers as one value (a write of DSP starts the program once).
    uint32_t read_register32(unsigned n);
    void write_register32(unsigned n, uint32_t v);
    bool interrupting() const { return irq_; }

    bool running() const { return state_ != State::halted; }
    bool waiting_for_reselection() const { return state_ == State::wait_reselect; }
    // Instructions executed since power-on (the benchmark's figure).
    uint64_t instructions() const { return instructions_; }
    // Instructions one eager run may execute before it yields virtual time.
    void set_budget(unsigned n) { budget_ = n ? n : 1; }
    unsigned budget_yields() const { return budget_yields_; }

    void bus_event(Event e) override;

private:
    enum class State { halted, running, wait_req, wait_select, wait_reselect, wait_disconnect, yielded };
    const ScriptsRegisterMap& map_;
    ScsiBus& bus_;
    Timeline& timeline_;

    uint8_t regs_[64] = {};
    uint8_t dstat_ = 0, sstat0_ = 0;   // pending status bits (DSTAT keeps DFE apart)
    State state_ = State::halted;
    bool irq_ = false, ack_held_ = false, carry_ = false, target_mode_ = false;
    uint32_t window_base_ = 0, window_size_ = 0;
    unsigned budget_ = 100000, budget_yields_ = 0;
    uint64_t instructions_ = 0;
    Timeline::EventId yield_event_ = 0;
    uint32_t current_ = 0;        // address of the instruction being executed
    uint32_t alt_ = 0;            // alternate address of the waiting SELECT / WAIT RESELECT
    // A block move in progress across REQ waits: its address, and whether SFBR has its first byte.
    bool move_active_ = false, first_in_ = false;
    uint32_t move_at_ = 0;

    uint32_t reg32(unsigned n) const;
    void set_reg32(unsigned n, uint32_t v);
    uint8_t scripts_read(unsigned n);
    void scripts_write(unsigned n, uint8_t v);
    uint8_t sbcl_lines() const;
    void soft_reset();
    void start();
    void run();
    // One instruction; false when the engine stopped (waiting or halted).
    bool step();
    bool block_move(uint32_t dcmd_dbc, uint32_t second);
    bool io_instruction(uint32_t w0, uint32_t w1);
    bool register_instruction(uint32_t w0);
    bool transfer_control(uint32_t w0, uint32_t w1);
    bool memory_move(uint32_t w0, uint32_t w1, uint32_t w2);
    bool mem_read(uint32_t addr, uint8_t* out, uint32_t n);
    bool mem_write(uint32_t addr, const uint8_t* data, uint32_t n);
    bool fetch(uint32_t addr, uint32_t& word);
    // Waits for REQ of the connected target: false (engine waiting or halted) when not there.
    bool await_req();
    bool wait_again(State s);
    void release_ack();
    void dma_interrupt(uint8_t bits);
    void scsi_interrupt(uint8_t bits);
    void update_irq();
    void yield();
};

} // namespace ruze
