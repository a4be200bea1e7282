// One channel of a 16C654 quad UART: the 16550 register set with 64-byte FIFOs and the
// enhanced registers that appear while LCR holds 0xbf (EFR, XON1/2, XOFF1/2), the trigger
// levels, the interrupt identification by priority, the modem lines, and bytes moved to
// and from the host side one character time apart at the programmed rate.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include "timeline/timeline.h"

namespace ruze {

class Uart16c654 {
public:
    static constexpr unsigned fifo_size = 64;
    enum Reg : unsigned { rbr_thr = 0, ier = 1, iir_fcr = 2, lcr = 3, mcr = 4, lsr = 5, msr = 6, spr = 7 };
    enum : uint8_t {
        lsr_dr = 0x01, lsr_oe = 0x02, lsr_pe = 0x04, lsr_fe = 0x08, lsr_bi = 0x10, lsr_thre = 0x20,
        lsr_temt = 0x40, lsr_fifo_error = 0x80,
        msr_cts = 0x10, msr_dsr = 0x20, msr_ri = 0x40, msr_cd = 0x80,
        mcr_dtr = 0x01, mcr_rts = 0x02, mcr_out2 = 0x08, mcr_loop = 0x10,
        efr_enhanced = 0x10, efr_auto_rts = 0x40, efr_auto_cts = 0x80,
    };

    // `clock_hz` is the baud base (the UART's clock over 16).
    Uart16c654(Timeline& timeline, uint64_t clock_hz);
    ~Uart16c654();
    Uart16c654(const Uart16c654&) = delete;
    Uart16c654& operator=(const Uart16c654&) = delete;

    uint8_t read(unsigned reg);
    void write(unsigned reg, uint8_t value);

    // The INT output: an interrupt is pending (before MCR's OUT2 gate, which the board applies).
    bool interrupt_pending() const { return (identify() & 1) == 0; }
    std::function<void()> on_interrupt_change;

    // Host side: each transmitted byte, the next byte to receive (-1: none), and breaks.
    std::function<void(uint8_t)> on_transmit;
    std::function<int()> fetch_input;
    void receive_break() { break_pending_ = true; }
    // Input lines from the host side (true = asserted).
    enum Line { cts, dsr, ri, cd };
    void set_line(Line line, bool asserted);
    // Begins taking bytes from the host side.
    void start();

    // What the guest programmed, for tests and the trace.
    uint16_t divisor() const { return uint16_t(dlm_ << 8 | dll_); }
    uint8_t lcr_value() const { return lcr_; }
    uint8_t mcr_value() const { return mcr_; }
    uint8_t efr_value() const { return efr_; }
    uint8_t ier_value() const { return ier_; }
    uint8_t fcr_value() const { return fcr_; }
    uint8_t xon(unsigned i) const { return xon_[i & 1]; }
    uint8_t xoff(unsigned i) const { return xoff_[i & 1]; }
    bool sleeping() const { return (ier_ & 0x10) != 0; }
    bool fifo_enabled() const { return fcr_ & 1; }
    unsigned rx_trigger() const;
    unsigned rx_count() const { return unsigned(rx_.size()); }
    unsigned tx_count() const { return unsigned(tx_.size()); }
    bool break_on() const { return lcr_ & 0x40; }
    uint64_t overruns() const { return overruns_; }
    Picoseconds character_time() const;

private:
    struct RxChar { uint8_t data, errors; };
    uint8_t identify() const;
    void update_interrupt();
    void start_transmit();
    void transmit_done();
    void poll_receive();
    void receive(uint8_t data, uint8_t errors);
    void arm_timeout();
    void delta(uint8_t old_msr);
    unsigned word_mask() const { return 0xffu >> (3 - (lcr_ & 3)); }
    unsigned rx_capacity() const { return fifo_enabled() ? fifo_size : 1; }
    unsigned tx_capacity() const { return fifo_enabled() ? fifo_size : 1; }

    Timeline& timeline_;
    uint64_t clock_hz_;
    uint8_t dll_ = 0, dlm_ = 0, ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, efr_ = 0, spr_ = 0;
    uint8_t xon_[2] = {}, xoff_[2] = {};
    uint8_t msr_ = 0, lsr_errors_ = 0;
    std::deque<RxChar> rx_;
    std::deque<uint8_t> tx_;
    bool shifting_ = false;
    bool thre_pending_ = false;       // the transmitter-empty interrupt, until IIR or THR clears it
    bool timeout_pending_ = false;    // a character time-out is due
    Timeline::EventId tx_event_ = 0, rx_event_ = 0, timeout_event_ = 0;
    int pending_in_ = -1;
    bool break_pending_ = false;
    bool last_int_ = false;
    uint64_t overruns_ = 0;
};

} // namespace ruze
