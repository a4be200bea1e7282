#include "board/paula_audio.h"
#include <cstdio>

namespace ruze {

namespace {
constexpr uint16_t dma_master = 0x0200;
constexpr uint64_t min_dma_period = 124;
}

PaulaAudio::PaulaAudio(PaulaInterrupts& interrupts, Timeline& timeline, uint64_t colorclock_hz,
                       const uint8_t* chip_ram, uint32_t chip_size)
    : interrupts_(interrupts), timeline_(timeline), colorclock_hz_(colorclock_hz),
      chip_ram_(chip_ram), chip_size_(chip_size) {}

PaulaAudio::~PaulaAudio() {
    for (Channel& c : ch_) if (c.event) timeline_.cancel(c.event);
}

void PaulaAudio::write(int ch, int reg, uint16_t value) {
    Channel& c = ch_[ch & 3];
    switch (reg) {
    case 0: c.location = (c.location & 0xffff) | (uint32_t(value) << 16); break;
    case 1: c.location = (c.location & 0xffff0000) | value; break;
    case 2: c.length = value; break;
    case 3: c.period = value; break;
    case 4: c.volume = value & 0x7f; break;
    default: break;
    }
}

void PaulaAudio::dma_changed(uint16_t dmacon) {
    for (int ch = 0; ch < 4; ch++) {
        bool on = (dmacon & dma_master) && (dmacon & (1u << ch));
        if (on && !ch_[ch].playing) start(ch);
        else if (!on && ch_[ch].playing) stop(ch);
    }
}

Picoseconds PaulaAudio::block_time(const Channel& c) const {
    uint64_t samples = uint64_t(c.length ? c.length : 0x10000) * 2;
    // DMA cannot fetch faster than its slots allow: shorter periods play at the shortest one.
    uint64_t period = c.period < min_dma_period ? min_dma_period : c.period;
    uint64_t clocks = samples * period;
    return Picoseconds((unsigned __int128)clocks * ps_per_second / colorclock_hz_);
}

void PaulaAudio::start(int ch) {
    Channel& c = ch_[ch];
    c.playing = true;
    if (log) {
        char text[128];
        uint64_t samples = uint64_t(c.length ? c.length : 0x10000) * 2;
        double hz = double(colorclock_hz_) / (double(c.period < min_dma_period ? min_dma_period : c.period) * double(samples));
        snprintf(text, sizeof text, "audio %d start period %u volume %u tone %.1f Hz", ch, c.period, c.volume, hz);
        log(text);
    }
    c.next_reload = timeline_.now();
    reload(ch);
}

void PaulaAudio::reload(int ch) {
    Channel& c = ch_[ch];
    // Pointers beyond chip RAM wrap, as the address lines do (the kernel may hand in its
    // own mapping of the sample).
    uint32_t words = c.length ? c.length : 0x10000;
    c.block.resize(words * 2);
    for (uint32_t i = 0; i < words * 2; i++)
        c.block[i] = chip_size_ ? chip_ram_[((c.location & ~1u) + i) % chip_size_] : 0;
    interrupts_.request(uint16_t(int_aud0 << ch));
    c.next_reload += block_time(c);
    c.event = timeline_.schedule(c.next_reload, [this, ch] {
        ch_[ch].event = 0;
        reload(ch);
    });
}

void PaulaAudio::stop(int ch) {
    Channel& c = ch_[ch];
    c.playing = false;
    if (c.event) { timeline_.cancel(c.event); c.event = 0; }
    if (log) {
        char text[96];
        snprintf(text, sizeof text, "audio %d stop period %u volume %u", ch, c.period, c.volume);
        log(text);
    }
}

} // namespace ruze
