/*
 * Emulates the interface adapter without stepping it: running counts are stored as a value plus
 * the tick at which it held, and worked out from the timeline's clock when read. Bus accesses move
 * time forward, run due events, then reach the registers. Timer underflows, the alarm and outgoing
 * serial bytes are scheduled events whose ids are kept for cancelling. They raise flags through
 * set_flags, and update_irq combines flags and mask into one interrupt level, reported only when
 * it changes.
 */
#include "board/cia.h"

namespace ruze {

namespace {
constexpr uint8_t cr_start = 0x01, cr_runmode = 0x08, cr_load = 0x10, cr_spmode = 0x40, crb_alarm = 0x80;
constexpr uint32_t tod_mask = 0xffffff;
} // namespace

Cia::Cia(const Config& config, Timeline& timeline) : config_(config), timeline_(timeline) {}

Cia::~Cia() {
    // An id of 0 means nothing is pending. The scheduled lambdas hold `this`, so one left behind
    // would run on a destroyed object.
    for (Timer& t : timer_) if (t.event) timeline_.cancel(t.event);
    if (shift_event_) timeline_.cancel(shift_event_);
    if (alarm_event_) timeline_.cancel(alarm_event_);
}

uint64_t Cia::eclock_tick() const { return ticks_at(timeline_.now(), config_.eclock_hz); }

uint8_t Cia::read_byte(uint32_t offset) {
    // The chip waits for the E-clock and holds the bus for whole cycles.
    timeline_.advance_to(time_of_tick(eclock_tick() + config_.access_eclocks, config_.eclock_hz));
    // Events that fell due during the access run before the register is looked at, so a timer that
    // underflows meanwhile already shows its flag.
    timeline_.run_due();
    if (bool(offset & 1) != config_.odd_lane) return config_.open_bus;
    return read_register((offset >> 8) & 0xf);
}

void Cia::write_byte(uint32_t offset, uint8_t value) {
    timeline_.advance_to(time_of_tick(eclock_tick() + config_.access_eclocks, config_.eclock_hz));
    timeline_.run_due();
    if (bool(offset & 1) != config_.odd_lane) return;
    write_register((offset >> 8) & 0xf, value);
}

uint8_t Cia::port_read(int port) const {
    // DDR bits at 1 read the output latch, bits at 0 the pins: DDR 0x0f, latch 0x05 and pins 0xf0
    // give 0xf5.
    return uint8_t((pr_[port] & ddr_[port]) | (pins_[port] & ~ddr_[port]));
}

void Cia::port_changed(int port) {
    if (on_port_output) on_port_output(port, uint8_t((pr_[port] & ddr_[port]) | ~ddr_[port]));
}

uint8_t Cia::read_register(unsigned r) {
    switch (r) {
    case pra: return port_read(0);
    case prb: return port_read(1);
    case ddra: return ddr_[0];
    case ddrb: return ddr_[1];
    case talo: return uint8_t(timer_value(0));
    case tahi: return uint8_t(timer_value(0) >> 8);
    case tblo: return uint8_t(timer_value(1));
    case tbhi: return uint8_t(timer_value(1) >> 8);
    case todhi:
        // Reading the high byte freezes the count until the low byte is read, so the three bytes
        // belong to one value even if a pulse comes in between.
        if (!tod_latched_) { tod_latch_ = tod_value(); tod_latched_ = true; }
        return uint8_t(tod_latch_ >> 16);
    case todmid: return uint8_t((tod_latched_ ? tod_latch_ : tod_value()) >> 8);
    case todlo: {
        uint32_t v = tod_latched_ ? tod_latch_ : tod_value();
        tod_latched_ = false;
        return uint8_t(v);
    }
    case sdr: return sdr_;
    case icr: {
        uint8_t v = uint8_t(icr_flags_ | (irq_ ? 0x80 : 0));
        icr_flags_ = 0;
        update_irq();
        return v;
    }
    case cra: return cr_[0];
    case crb: return cr_[1];
    default: return config_.open_bus;
    }
}

void Cia::write_register(unsigned r, uint8_t value) {
    switch (r) {
    case pra: pr_[0] = value; port_changed(0); break;
    case prb:
        pr_[1] = value;
        port_changed(1);
        if (on_port_b_handshake) on_port_b_handshake(uint8_t((pr_[1] & ddr_[1]) | ~ddr_[1]));
        break;
    case ddra: ddr_[0] = value; port_changed(0); break;
    case ddrb: ddr_[1] = value; port_changed(1); break;
    case talo: case tblo: {
        Timer& t = timer_[r == tblo];
        t.latch = uint16_t((t.latch & 0xff00) | value);
        break;
    }
    case tahi: case tbhi: {
        int n = r == tbhi;
        Timer& t = timer_[n];
        t.latch = uint16_t((t.latch & 0x00ff) | (value << 8));
        if (cr_[n] & cr_runmode) {
            // One-shot: the high byte loads and starts the count, START or not.
            timer_stop(n);
            timer_load(n);
            cr_[n] |= cr_start;
            timer_start(n);
        } else if (!t.running) {
            // A stopped continuous timer takes the latch at once; a running one keeps counting and
            // picks it up at the next underflow.
            timer_load(n);
        }
        break;
    }
    case todlo: case todmid: case todhi: {
        unsigned shift = 8 * (r - todlo);
        if (cr_[1] & crb_alarm) {
            alarm_ = (alarm_ & ~(0xffu << shift)) | (uint32_t(value) << shift);
        } else {
            uint32_t v = tod_value();
            v = (v & ~(0xffu << shift)) | (uint32_t(value) << shift);
            tod_set(v);
            // The high byte halts the count, so the middle and low bytes edit a fixed value, and
            // the low byte restarts it from there. A carry between the writes could otherwise
            // spoil a byte already written.
            if (r == todhi) { tod_run_ = false; tod_stopped_value_ = v; }
            if (r == todlo && !tod_run_) { tod_run_ = true; tod_set(tod_stopped_value_); }
        }
        alarm_schedule();
        break;
    }
    case sdr:
        sdr_ = value;
        if (cr_[0] & cr_spmode) {
            // Eight bits, each two timer A underflows long.
            if (shift_event_) timeline_.cancel(shift_event_);
            // A latch of 100 makes 1600 E-clocks. The length is fixed here, so later latch changes
            // don't affect a byte on its way.
            uint64_t ticks = 16ull * (timer_[0].latch ? timer_[0].latch : 1);
            shift_event_ = timeline_.schedule(time_of_tick(eclock_tick() + ticks, config_.eclock_hz), [this, value] {
                shift_event_ = 0;
                if (on_shift_out) on_shift_out(value);
                set_flags(icr_sp);
            });
        }
        break;
    case icr:
        // Bit 7 chooses set or clear for the bits given as 1: 0x81 enables timer A, 0x01 disables
        // it. Enabling a source whose flag already stands interrupts at once.
        if (value & 0x80) icr_mask_ |= value & 0x1f; else icr_mask_ &= ~value & 0x1f;
        update_irq();
        break;
    case cra: write_control(0, value); break;
    case crb: write_control(1, value); break;
    default: break;
    }
}

uint16_t Cia::timer_value(int n) const {
    const Timer& t = timer_[n];
    if (!t.running) return t.counter;
    uint64_t elapsed = eclock_tick() - t.since;
    return uint16_t(elapsed >= t.counter ? 0 : t.counter - elapsed);
}

void Cia::timer_stop(int n) {
    Timer& t = timer_[n];
    if (!t.running) return;
    // Must happen while `running` is still true; afterwards timer_value would return the old
    // counter.
    t.counter = timer_value(n);
    t.running = false;
    if (t.event) { timeline_.cancel(t.event); t.event = 0; }
}

void Cia::timer_load(int n) {
    Timer& t = timer_[n];
    t.counter = t.latch;
    t.since = eclock_tick();
    if (t.running) timer_schedule(n);
}

void Cia::timer_start(int n) {
    Timer& t = timer_[n];
    // Only E-clock counting is wired; a timer set to count CNT edges or underflows stays put.
    uint8_t inmode = n == 0 ? (cr_[0] & 0x20) : (cr_[1] & 0x60);
    if (t.running || inmode) return;
    t.running = true;
    t.since = eclock_tick();
    timer_schedule(n);
}

void Cia::timer_schedule(int n) {
    Timer& t = timer_[n];
    if (t.event) timeline_.cancel(t.event);
    // A count of 0 lasts one tick; otherwise a continuous timer with latch 0 would reschedule
    // itself for the same instant without end.
    uint64_t ticks = t.counter ? t.counter : 1;
    t.event = timeline_.schedule(time_of_tick(t.since + ticks, config_.eclock_hz), [this, n] {
        timer_[n].event = 0;
        timer_underflow(n);
    });
}

void Cia::timer_underflow(int n) {
    Timer& t = timer_[n];
    // Steps from the planned underflow, not from now, so an event run late doesn't stretch later
    // periods. It needs the old counter, hence before the reload.
    t.since += t.counter ? t.counter : 1;
    t.counter = t.latch;
    if (cr_[n] & cr_runmode) {
        t.running = false;
        cr_[n] &= ~cr_start;
    } else {
        timer_schedule(n);
    }
    set_flags(n == 0 ? icr_ta : icr_tb);
}

void Cia::write_control(int n, uint8_t value) {
    // Stopping keeps the current count, so a rewrite with START but no load goes on from there.
    // The load bit is a strobe and isn't stored.
    timer_stop(n);
    cr_[n] = value & ~cr_load;
    if (value & cr_load) timer_load(n);
    if (value & cr_start) timer_start(n);
    if (n == 0 && on_control_a) on_control_a(value);
}

uint32_t Cia::tod_value() const {
    if (!tod_run_) return tod_stopped_value_;
    uint64_t ticks = ticks_at(timeline_.now(), config_.tod_hz) - tod_base_tick_;
    return uint32_t(tod_base_ + ticks) & tod_mask;
}

void Cia::tod_set(uint32_t value) {
    tod_base_ = value & tod_mask;
    tod_base_tick_ = ticks_at(timeline_.now(), config_.tod_hz);
    if (!tod_run_) tod_stopped_value_ = tod_base_;
}

void Cia::alarm_schedule() {
    if (alarm_event_) { timeline_.cancel(alarm_event_); alarm_event_ = 0; }
    if (!tod_run_ || !config_.tod_hz) return;
    // The mask handles the wrap: alarm 0x000005 at count 0xfffffe is 7 pulses away. A difference
    // of 0 becomes a full turn, because the alarm event itself calls this and would otherwise fire
    // again at once.
    uint32_t delta = (alarm_ - tod_value()) & tod_mask;
    if (!delta) delta = tod_mask + 1;
    uint64_t at_tick = ticks_at(timeline_.now(), config_.tod_hz) + delta;
    alarm_event_ = timeline_.schedule(time_of_tick(at_tick, config_.tod_hz), [this] {
        alarm_event_ = 0;
        set_flags(icr_alrm);
        alarm_schedule();
    });
}

void Cia::pulse_flag() { set_flags(icr_flg); }

void Cia::shift_in(uint8_t byte) {
    sdr_ = byte;
    if (!(cr_[0] & cr_spmode)) set_flags(icr_sp);
}

void Cia::set_flags(uint8_t bits) {
    icr_flags_ |= bits;
    update_irq();
}

void Cia::update_irq() {
    bool asserted = (icr_flags_ & icr_mask_) != 0;
    if (asserted != irq_) {
        irq_ = asserted;
        if (on_irq) on_irq(asserted);
    }
}

} // namespace ruze
