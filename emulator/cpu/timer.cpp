// Time base, decrementer and the 601's real-time clock, all read off the virtual clock.
#include "cpu/state.h"

namespace ruze {

namespace {
constexpr uint64_t ns_per_second = 1'000'000'000;
constexpr uint64_t dec_period = uint64_t(1) << 32;
} // namespace

uint64_t Cpu::Impl::time_base() const { return ticks_at(timeline.now(), sv.tb_hz) + sv.tb_offset; }

void Cpu::Impl::set_time_base(uint64_t value) { sv.tb_offset = value - ticks_at(timeline.now(), sv.tb_hz); }

uint64_t Cpu::Impl::rtc_ns() const { return ticks_at(timeline.now(), ns_per_second) + sv.rtc_offset; }

void Cpu::Impl::set_rtc(uint32_t seconds, uint32_t nanoseconds) {
    const uint64_t wanted = uint64_t(seconds) * ns_per_second + nanoseconds % ns_per_second;
    sv.rtc_offset = wanted - ticks_at(timeline.now(), ns_per_second);
}

uint32_t Cpu::Impl::decrementer() const {
    return sv.dec_loaded - uint32_t(ticks_at(timeline.now(), sv.dec_hz) - sv.dec_base);
}

void Cpu::Impl::set_decrementer(uint32_t value) {
    // Software moving bit 0 from 0 to 1 requests the exception as the count passing 0 does.
    if (!(decrementer() & 0x80000000) && (value & 0x80000000)) {
        sv.dec_pending = true;
        attention = true;
    }
    sv.dec_loaded = value;
    sv.dec_base = ticks_at(timeline.now(), sv.dec_hz);
    schedule_decrementer();
}

void Cpu::Impl::schedule_decrementer() {
    // The count passes from 0 to -1 after dec_loaded + 1 ticks, then once per 2^32 ticks.
    sv.dec_event.cancel();
    const uint64_t elapsed = ticks_at(timeline.now(), sv.dec_hz) - sv.dec_base;
    uint64_t edge = uint64_t(sv.dec_loaded) + 1;
    if (edge <= elapsed) edge += ((elapsed - edge) / dec_period + 1) * dec_period;
    sv.dec_event.timeline = &timeline;
    sv.dec_event.id = timeline.schedule(time_of_tick(sv.dec_base + edge, sv.dec_hz), [this] {
        sv.dec_event.id = 0;
        sv.dec_pending = true;
        attention = true;
        schedule_decrementer();
    });
}

} // namespace ruze
