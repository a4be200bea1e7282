// An 8520 Complex Interface Adapter: two ports, two 16-bit E-clock timers, the time-of-day
// counter with its alarm, the serial shift register and the interrupt control register.
// Registers sit 0x100 apart on one byte lane (CIA A odd addresses, CIA B even ones); the
// other lane of the window is open bus. Every access costs the configured E-clock cycles.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include "board/device.h"
#include "timeline/timeline.h"

namespace ruze {

class Cia final : public ByteDevice {
public:
    enum Reg { pra, prb, ddra, ddrb, talo, tahi, tblo, tbhi, todlo, todmid, todhi, unused, sdr, icr, cra, crb };
    enum Icr : uint8_t { icr_ta = 0x01, icr_tb = 0x02, icr_alrm = 0x04, icr_sp = 0x08, icr_flg = 0x10 };

    struct Config {
        std::string name;
        bool odd_lane = false;          // CIA A answers on odd addresses, CIA B on even
        uint64_t eclock_hz = 709379;
        unsigned access_eclocks = 1;    // emulated time every register access takes
        uint64_t tod_hz = 50;           // what drives TOD (vertical or horizontal sync)
        uint8_t open_bus = 0xff;
    };
    Cia(const Config& config, Timeline& timeline);
    ~Cia() override;

    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

    // Register access by number, without the lane decoding and without the access cost.
    uint8_t read_register(unsigned r);
    void write_register(unsigned r, uint8_t value);

    // Input pins of the ports (pulled up: 1 = high). Only the bits DDR leaves as inputs count.
    void set_port_pins(int port, uint8_t pins) { pins_[port & 1] = pins; }
    uint8_t port_pins(int port) const { return pins_[port & 1]; }
    // A falling edge on /FLAG, and a byte shifted in from outside (the keyboard on CIA A).
    void pulse_flag();
    void shift_in(uint8_t byte);

    bool irq() const { return irq_; }
    std::function<void(bool asserted)> on_irq;
    std::function<void(int port, uint8_t output)> on_port_output;
    std::function<void(uint8_t byte)> on_shift_out;
    // The /PC handshake pulse after a write of port B, with the port's output.
    std::function<void(uint8_t output)> on_port_b_handshake;
    // Every write of control register A (the keyboard watches the serial direction bit).
    std::function<void(uint8_t cra)> on_control_a;

private:
    struct Timer {
        uint16_t latch = 0xffff;
        uint16_t counter = 0xffff;   // value at `since` (or now, when stopped)
        uint64_t since = 0;          // E-clock tick at which `counter` held
        bool running = false;
        Timeline::EventId event = 0;
    };
    uint64_t eclock_tick() const;
    uint16_t timer_value(int t) const;
    void timer_stop(int t);
    void timer_start(int t);
    void timer_load(int t);
    void timer_schedule(int t);
    void timer_underflow(int t);
    void write_control(int t, uint8_t value);
    uint32_t tod_value() const;
    void tod_set(uint32_t value);
    void alarm_schedule();
    void set_flags(uint8_t bits);
    void update_irq();
    uint8_t port_read(int port) const;
    void port_changed(int port);

    Config config_;
    Timeline& timeline_;
    Timer timer_[2];
    uint8_t cr_[2] = {};
    uint8_t pr_[2] = {0xff, 0xff}, ddr_[2] = {}, pins_[2] = {0xff, 0xff};
    uint8_t icr_flags_ = 0, icr_mask_ = 0;
    bool irq_ = false;
    uint8_t sdr_ = 0;
    Timeline::EventId shift_event_ = 0;
    // TOD: a 24-bit count of sync pulses from `tod_base_tick_`; `tod_run_` off after a write
    // of the high byte until the low byte.
    uint32_t tod_base_ = 0;
    uint64_t tod_base_tick_ = 0;
    bool tod_run_ = true;
    uint32_t tod_stopped_value_ = 0;
    bool tod_latched_ = false;
    uint32_t tod_latch_ = 0;
    uint32_t alarm_ = 0;
    Timeline::EventId alarm_event_ = 0;
};

} // namespace ruze
