// The WD33C93 SCSI bus interface controller (the plain part, the A and the B) as an initiator
// on one ScsiBus. The host reaches it through two byte ports: writing the address port
// (SASR) picks a register, the data port (SCMD) then reads or writes it and moves on to the
// next (not for the auxiliary status, command and data registers); reading SASR gives the
// auxiliary status. Data phases run by programmed I/O through the data register or, with a
// DMA mode in the control register, through the board's DMA controller (the `dma` hook).
//
// What the model does with the commands:
//   0x00 reset: the registers clear (own ID stays), the SCSI bus is reset with the chip (the
//        boards tie the chip's reset to RST), and the reset interrupt reports 0x01 when the
//        own-ID register asks for the advanced features on an A or B part, else 0x00. The
//        first CDB register then holds the revision; only a B part keeps what is written to
//        the queue-tag register.
//   0x01 abort: whatever runs stops; interrupt 0x22. 0x02 assert ATN. 0x03 negate ACK after a
//        message byte. 0x04 disconnect: the chip lets go of the bus (a target that does not
//        let go of it itself stays there until a reset).
//   0x06 select with ATN: 0x11, then 0x8X when the target asks for phase X (0x42 time-out).
//   0x08 select with ATN and transfer, started at command phase 0 or resumed at the
//        command phase the host wrote: IDENTIFY (disconnect allowed when the source-ID
//        register enables reselection), the CDB (its length in the own-ID register), the
//        data (DMA only; a transfer count of 0, programmed I/O or the wrong direction stops
//        with 0x4X), status into the target-LUN register, COMMAND COMPLETE, then 0x16 with
//        phase 0x60. SAVE DATA POINTER stops with 0x21 (phase 0x41); DISCONNECT ends with
//        0x85; any other message stops with 0x4F before its first byte.
//   0x20 transfer info for the transfer count, 0xA0 for one byte: 0x1X when the count ran
//        out and the target asks for phase X, 0x4X when it changed phase before; a message-in
//        byte pauses with ACK held (0x20) until negate ACK.
// Reselection: 0x81 with the IDENTIFY in the data register when the advanced features are on
// (A and B parts), else 0x80 followed by 0x8F. A target that won the bus before a selection
// command was written takes the chip: the selection is dropped and the reselection reported.
// 0x85 when the target disconnects after
// DISCONNECT or COMMAND COMPLETE, 0x41 when it goes away otherwise. A command written while
// an interrupt is pending is ignored (ASR 0x40, last command ignored).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include "scsi/scsi_bus.h"

namespace ruze {

class Wd33c93 final : public ScsiInitiator {
public:
    enum class Part { wd33c93, a, b };
    static constexpr Picoseconds int_delay = 2'000'000;   // 2 us from the event to INT
    static constexpr uint8_t revision = 0x0d;

    Wd33c93(ScsiBus& bus, Part part);
    ~Wd33c93() override;

    uint8_t read_asr();
    void write_sasr(uint8_t v) { sasr_ = v & 0x1f; }
    uint8_t read_scmd();
    void write_scmd(uint8_t v);
    bool interrupting() const { return int_; }

    // The board's DMA controller moves up to `max` bytes of the current data phase between
    // its memory and the bus; it answers how many moved (0 while its DMA is not running).
    std::function<size_t(ScsiBus& bus, bool in, size_t max)> dma;
    // The board started its DMA: a data phase waiting for it goes on.
    void dma_started() { pump(); }
    std::function<void(bool)> on_irq;

    void bus_event(Event e) override;
    // A fault for the tests: a reselection is reported only once the host writes its next
    // command (or after late_reselect_hold), so a selection the host starts meanwhile loses.
    static constexpr Picoseconds late_reselect_hold = 1'000'000'000;   // 1 ms
    void set_late_reselect(bool on) { late_reselect_ = on; }
    // Another: the first selection never ends, neither answered nor timed out (only an abort
    // or a reset stops it).
    void set_stuck_select(bool on) { stuck_select_ = on; }

private:
    enum class Activity { none, select, sat, transfer, single, paused_ack, reset };
    uint8_t reg_read(uint8_t r);
    void reg_write(uint8_t r, uint8_t v);
    void command(uint8_t c);
    uint32_t count() const { return uint32_t(regs_[0x12]) << 16 | uint32_t(regs_[0x13]) << 8 | regs_[0x14]; }
    void set_count(uint32_t n);
    // What the transfer command in progress has left: a single-byte one keeps the count register.
    uint32_t left() const { return activity_ == Activity::single ? single_left_ : count(); }
    void set_left(uint32_t n) { if (activity_ == Activity::single) single_left_ = n; else set_count(n); }
    bool dma_mode() const { return (regs_[0x01] & 0xe0) != 0; }
    Picoseconds selection_timeout() const;
    void interrupt(uint8_t status);
    void raise();
    void pump();
    void step();
    bool sat_step();
    bool transfer_step();
    void reselected();
    void release_held_reselect();
    void update_line();

    ScsiBus& bus_;
    Timeline& timeline_;
    Part part_;
    uint8_t regs_[0x20] = {};
    uint8_t sasr_ = 0, data_ = 0, last_message_ = 0xff;
    uint32_t single_left_ = 0;
    bool int_ = false, dbr_ = false, lci_ = false, watch_ = false, pumping_ = false, again_ = false;
    bool reselect_pending_ = false;
    bool late_reselect_ = false, reselect_held_ = false, stuck_select_ = false;
    Timeline::EventId hold_event_ = 0;
    Activity activity_ = Activity::none;
    ScsiPhase phase_ = ScsiPhase::bus_free;   // the phase a transfer command was given for
    std::deque<uint8_t> pending_;              // interrupts queued behind the one shown
    Timeline::EventId raise_event_ = 0;
};

} // namespace ruze
