// The NCR 53C9x family of SCSI controllers (ESP100, ESP100A, ESP236 and the FAST parts) as
// an initiator on one ScsiBus. Sixteen byte registers, the board decides how far apart:
//   0/1 transfer count low/middle (loaded into the counter by a DMA command), 2 FIFO (16
//   bytes), 3 command, 4 status (read) / bus ID (write), 5 interrupt (a read clears it) /
//   selection time-out, 6 sequence step / synchronous period, 7 FIFO flags / synchronous
//   offset, 8 configuration 1, 9 clock factor, 11 configuration 2, 12 configuration 3,
//   13 configuration 4, 14 family and version (FAST parts, after configuration 2 = 0x40).
// The parts differ in what they keep: an ESP100 keeps no configuration 2, an ESP100A no
// configuration 3; a FAST part answers register 14.
//
// What the model does with the commands (0x80 added: with DMA):
//   0x00 NOP (0x80 loads the counter), 0x01 flush, 0x02 chip reset, 0x03 bus reset (interrupt
//   0x80 unless configuration 1 has 0x40).
//   0x41/0x42 select (with ATN and IDENTIFY) and send the CDB from the FIFO: 0x18 with step 4,
//   or step 3 when the target left COMMAND early (the rest stays in the FIFO); 0x43 stops after
//   the one message byte with ATN still up (step 1). Nobody answers: 0x20 after the time-out.
//   A reselection that came first: 0x0C, FIFO = {id bits, IDENTIFY}.
//   0x44 enable reselection: a reselection then reports 0x04 with the same FIFO, ACK held.
//   0x10 transfer from or to the FIFO: a message-in byte pauses with ACK held (0x08); other
//   phases end with bus service (0x10) once the target asks for the next byte.
//   0x90 transfer the counter's bytes through the board's DMA (the `dma` hook, or the
//   board's data port through dma_port_*): 0x10 at the next request, status 0x10 when
//   the counter ran out.
//   0x11 status and message byte into the FIFO: 0x08, or 0x10 when no message follows.
//   0x12 message accepted (ACK drops): 0x10 at the next request, 0x20 at bus free.
//   0x1A/0x1B ATN on/off. Anything else: illegal command (0x40).
// The target going away outside a message gives 0x20 too. With a synchronous offset, a DMA
// transfer into memory that ends while the target goes on sending shows its next byte in
// the FIFO (not yet acknowledged: the next transfer takes it from the bus). FIFO flags bit
// 0x20: the FIFO drained after a transfer out of memory.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include "scsi/scsi_bus.h"

namespace ruze {

class Esp final : public ScsiInitiator {
public:
    enum class Part { esp100, esp100a, esp236, fas216, fas366, fas_unknown };

    Esp(ScsiBus& bus, Part part);
    ~Esp() override;

    uint8_t read_register(unsigned n);
    void write_register(unsigned n, uint8_t v);
    bool interrupting() const { return int_; }

    // The board's DMA engine moves up to `max` bytes of the current data phase between its
    // memory and the bus and answers how many moved.
    std::function<size_t(ScsiBus& bus, bool in, size_t max)> dma;
    // A board without an engine moves the data through a port itself: up to four bytes at a
    // time, while a DMA transfer runs (nothing moves otherwise).
    size_t dma_port_read(uint8_t* out, size_t n);
    size_t dma_port_write(const uint8_t* data, size_t n);
    // The board's DMA engine was started: a transfer waiting for it goes on.
    void dma_kick() { run_dma(); }
    std::function<void(bool)> on_irq;
    // Events worth a trace line (-trace board): reselections and parity errors seen.
    std::function<void(const std::string&)> on_log;

    void bus_event(Event e) override;

private:
    enum class Await { none, request, dma };
    void command(uint8_t c);
    void select(uint8_t c);
    void after_selection();
    void transfer_fifo();
    void interrupt(uint8_t ireg);
    void await_request();
    void request_seen();
    void run_dma();
    void prefetch();
    void report_reselection(uint8_t extra);
    void fifo_push(uint8_t b) { if (fifo_.size() < 16) fifo_.push_back(b); }
    bool fast() const { return part_ == Part::fas216 || part_ == Part::fas366 || part_ == Part::fas_unknown; }
    uint8_t status() const;

    ScsiBus& bus_;
    Timeline& timeline_;
    Part part_;
    uint8_t regs_[16] = {};           // what was written
    uint32_t counter_ = 0;
    std::deque<uint8_t> fifo_;
    uint8_t ireg_ = 0, seq_ = 0, last_cmd_ = 0;
    bool int_ = false, parity_ = false, count_zero_ = false;
    bool ack_held_ = false, reselect_enabled_ = false, reselect_pending_ = false;
    bool peeked_ = false;
    bool selecting_ = false, stop_after_message_ = false, dma_in_ = false;
    unsigned selection_bytes_ = 0;
    Await await_ = Await::none;
    std::deque<uint8_t> pending_;     // interrupts behind the one shown
};

} // namespace ruze
