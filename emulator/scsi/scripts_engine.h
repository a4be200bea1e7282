// A SCRIPTS I/O processor (the NCR 53C7xx family) as an initiator on one ScsiBus: a register
// file the host reads and writes, and an engine that fetches instructions from host memory
// through the board's DMA and runs them. Two chips: the 53C710, and the 53C770 with the
// 53C8xx register file (128 bytes), 16 target ids, on-chip SCRIPTS RAM and the later
// instruction forms. A chip is described by a ScriptsRegisterMap and a ScriptsChip value.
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
//
// What the 53C770 adds:
//  - encoded ids (SDID, SSID 0x80 | id after a reselection); the table-indirect SELECT loads
//    SCNTL3, SDID and SXFER from its entry; SELECT and WAIT RESELECT take a relative alternate;
//  - JUMP and CALL relative to the next instruction (bit 0x00800000), INT on the fly (the
//    program goes on, ISTAT INTF stays until the host writes it back), jumps on carry,
//    SET/CLEAR CARRY, register operations with SFBR as the operand (bit 0x00800000) over
//    all 128 register numbers;
//  - memory moves keep TEMP (a CALL's return survives them) and refuse, as an illegal
//    instruction, a source and destination that differ in their low two bits;
//  - SIST0/SIST1 with SIEN0/SIEN1 in place of SSTAT0's status, SSTAT0 showing the RST line,
//    SSTAT1 the phase, SCNTL1 bit 0x10 the connection, STIME0's low nibble 0 meaning no
//    selection time-out; asserting RST through SCNTL1 latches the bus-reset condition;
//  - the on-chip RAM (`set_onchip_ram`), which the chip's fetches and moves reach as memory.
// Masked conditions: the fatal ones (STO, HTH, MA, SGE, UDC, RST, PAR) halt the program and
// latch in SIST whether or not SIEN enables them, and ISTAT SIP shows them, so a host that
// polls (as at attach, before SIEN is set) sees a bus reset it made; SIEN gates only the
// interrupt line. A non-fatal condition is latched only when enabled.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "scsi/scsi_bus.h"

namespace ruze {

enum class ScriptsChip { ncr53c710, ncr53c770 };

// Where a chip keeps the registers the engine itself works with; `none` where it has no such
// register (the 53C770's SIEN is SIEN0).
struct ScriptsRegisterMap {
    static constexpr uint8_t none = 0xff;
    uint8_t scntl0, scntl1, sdid, sien, scid, sxfer, sodl, socl, sfbr, sidl, sbdl, sbcl;
    uint8_t dstat, sstat0, sstat1, sstat2, dsa, ctest0, ctest2, ctest7, temp, dfifo, istat;
    uint8_t ctest8, lcrc, dbc, dcmd, dnad, dsp, dsps, scratch, dmode, dien, dcntl;
    uint8_t scntl3, ssid, ctest3, ctest5, sien1, sist0, sist1, stime0, stest3;
    uint8_t size;   // bytes in the register file
};
extern const ScriptsRegisterMap ncr53c710_registers, ncr53c770_registers;

class ScriptsEngine final : public ScsiInitiator {
public:
    // DSTAT, SSTAT0 and ISTAT bits.
    enum : uint8_t { dstat_dfe = 0x80, dstat_bf = 0x20, dstat_abrt = 0x10, dstat_ssi = 0x08, dstat_sir = 0x04, dstat_iid = 0x01 };
    enum : uint8_t { sstat0_ma = 0x80, sstat0_sto = 0x20, sstat0_sel = 0x10, sstat0_sge = 0x08, sstat0_udc = 0x04, sstat0_rst = 0x02, sstat0_par = 0x01 };
    enum : uint8_t { istat_abrt = 0x80, istat_rst = 0x40, istat_sigp = 0x20, istat_con = 0x08, istat_intf = 0x04, istat_sip = 0x02, istat_dip = 0x01 };
    // The 53C770's SIST1 << 8 | SIST0.
    enum : uint16_t { sist_sto = 0x0400, sist_gen = 0x0200, sist_hth = 0x0100, sist_ma = 0x0080, sist_rsl = 0x0010,
                      sist_sge = 0x0008, sist_udc = 0x0004, sist_rst = 0x0002, sist_par = 0x0001 };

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
    // The 53C770's SCRIPTS RAM at a physical address: memory to the chip's own fetches and moves.
    void set_onchip_ram(uint32_t base, uint32_t size) { ram_base_ = base, ram_.assign(size, 0); }
    uint8_t* onchip_ram() { return ram_.data(); }
    uint32_t onchip_ram_size() const { return uint32_t(ram_.size()); }
    ScriptsChip chip() const { return chip_; }
    // Bytes in the register file (its numbers are below this).
    unsigned register_count() const { return map_.size; }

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
    const ScriptsChip chip_;
    const ScriptsRegisterMap& map_;
    const bool c770_;
    ScsiBus& bus_;
    Timeline& timeline_;

    // 256 bytes: a `none` register number lands on a byte nobody reads.
    uint8_t regs_[256] = {};
    uint8_t dstat_ = 0, sstat0_ = 0;   // pending status bits (DSTAT keeps DFE apart)
    uint16_t sist_ = 0;                // the 53C770's pending SCSI conditions
    bool intf_ = false;
    std::vector<uint8_t> ram_;
    uint32_t ram_base_ = 0;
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
    // A SCSI condition, named by its 53C710 SSTAT0 bit (the 53C770 latches it in SIST).
    void scsi_interrupt(uint8_t bits);
    // A SCSI condition halted the program and is still pending.
    bool scsi_halted() const;
    uint16_t sien16() const { return uint16_t(regs_[map_.sien] | regs_[map_.sien1] << 8); }
    void set_fifo_count(uint32_t left);
    uint32_t mask() const { return map_.size - 1u; }
    void update_irq();
    void yield();
};

} // namespace ruze
