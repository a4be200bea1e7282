/*
 * Plays four sample channels from chip RAM on the emulated timeline and can record their mix as a
 * WAV file. A DMA change starts or stops channels; a started channel copies a whole block,
 * requests its interrupt and schedules its own next reload at the block's end. Recording is lazy:
 * render() catches up to the present, so it must run before a change that would alter how earlier
 * frames sound.
 */
#include "board/paula_audio.h"
#include <cerrno>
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

// Pending events hold `this`, so none may outlive the object.
PaulaAudio::~PaulaAudio() {
    for (Channel& c : ch_) if (c.event) timeline_.cancel(c.event);
}

void PaulaAudio::write(int ch, int reg, uint16_t value) {
    Channel& c = ch_[ch & 3];
    // sample() reads the volume live, so frames up to now must first be mixed with the old one.
    // The other registers take effect at the next reload and need no render.
    if (reg == 4) render(timeline_.now());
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
    // start() and stop() flip `playing`, which would change frames that are still to be rendered.
    render(timeline_.now());
    for (int ch = 0; ch < 4; ch++) {
        bool on = (dmacon & dma_master) && (dmacon & (1u << ch));
        if (on && !ch_[ch].playing) start(ch);
        else if (!on && ch_[ch].playing) stop(ch);
    }
}

Picoseconds PaulaAudio::block_time(const Channel& c) const {
    // Length 0 means 65536 words. 8 words at period 200 are 16 * 200 = 3200 colour clocks, about
    // 902 us at 3546895 Hz.
    uint64_t samples = uint64_t(c.length ? c.length : 0x10000) * 2;
    // DMA cannot fetch faster than its slots allow: shorter periods play at the shortest one.
    uint64_t period = c.period < min_dma_period ? min_dma_period : c.period;
    uint64_t clocks = samples * period;
    // The longest block has about 8.6e9 clocks; times 1e12 that overflows 64 bits, hence the
    // 128-bit product.
    return Picoseconds((unsigned __int128)clocks * ps_per_second / colorclock_hz_);
}

void PaulaAudio::start(int ch) {
    Channel& c = ch_[ch];
    c.playing = true;
    if (!started_) {
        started_ = true;
        first_start_ = timeline_.now();
    }
    if (log) {
        char text[128];
        uint64_t samples = uint64_t(c.length ? c.length : 0x10000) * 2;
        // The tone takes the whole block as one cycle: 3546895 / (200 * 16) is 1108.4 Hz.
        double hz = double(colorclock_hz_) / (double(c.period < min_dma_period ? min_dma_period : c.period) * double(samples));
        snprintf(text, sizeof text, "audio %d start period %u volume %u tone %.1f Hz", ch, c.period, c.volume, hz);
        log(text);
    }
    // reload() adds each block's time to this value and not to the current time, so the reloads
    // keep to one grid.
    c.next_reload = timeline_.now();
    reload(ch);
}

void PaulaAudio::reload(int ch) {
    Channel& c = ch_[ch];
    // Pointers beyond chip RAM wrap, as the address lines do (the kernel may hand in its
    // own mapping of the sample).
    render(timeline_.now());
    uint32_t words = c.length ? c.length : 0x10000;
    // A block that runs past the end of chip RAM on the 24-bit bus is a driver's fault.
    if (log && chip_size_ && (c.location & 0xfffffeu) + uint64_t(words) * 2 > chip_size_) {
        char text[96];
        snprintf(text, sizeof text, "audio %d fetch outside chip RAM at 0x%06x, %u words", ch, c.location, words);
        log(text);
    }
    c.block_start = timeline_.now();
    // Latched because the guest may write the next period while this block still plays.
    c.block_period = c.period < min_dma_period ? uint16_t(min_dma_period) : c.period;
    // The block is a copy, so later writes to chip RAM do not alter what is heard from it.
    c.block.resize(words * 2);
    for (uint32_t i = 0; i < words * 2; i++)
        c.block[i] = chip_size_ ? chip_ram_[((c.location & ~1u) + i) % chip_size_] : 0;
    interrupts_.request(uint16_t(int_aud0 << ch));
    c.next_reload += block_time(c);
    c.event = timeline_.schedule(c.next_reload, [this, ch] {
        // This event is spent; reload() stores the id of the next one.
        ch_[ch].event = 0;
        reload(ch);
    });
}

void PaulaAudio::stop(int ch) {
    Channel& c = ch_[ch];
    c.playing = false;
    // write_wav() ends the recording here when no channel plays.
    last_stop_ = timeline_.now();
    if (c.event) { timeline_.cancel(c.event); c.event = 0; }
    if (log) {
        char text[96];
        snprintf(text, sizeof text, "audio %d stop period %u volume %u", ch, c.period, c.volume);
        log(text);
    }
}

int PaulaAudio::sample(const Channel& c, Picoseconds t) const {
    if (!c.playing || t < c.block_start || !c.block_period) return 0;
    // Elapsed time over the time of one sample: at period 200 and 3546895 Hz a sample lasts 56.4
    // us, so 100 us into the block gives index 1.
    uint64_t index = uint64_t((unsigned __int128)(t - c.block_start) * colorclock_hz_ /
                              (uint64_t(c.block_period) * ps_per_second));
    if (index >= c.block.size()) return 0;
    return int8_t(c.block[index]) * int(c.volume > 64 ? 64 : c.volume);
}

void PaulaAudio::render(Picoseconds until) {
    if (!recording_ || !started_) return;
    for (;;) {
        // The time comes from the frame count, so rounding does not add up: frame 44100 falls
        // exactly one second after the first start.
        Picoseconds t = first_start_ + Picoseconds((unsigned __int128)frames_ * ps_per_second / wav_rate);
        // A frame exactly at `until` is left for the next call, which sees the new state.
        if (t >= until) break;
        // Two channels at full volume reach 2 * 128 * 64; times 4 is the 16-bit range, so
        // the 14-bit pairing (64 and 1) comes out as the sample it was made from.
        int left = (sample(ch_[0], t) + sample(ch_[3], t)) * 2;
        int right = (sample(ch_[1], t) + sample(ch_[2], t)) * 2;
        // The extremes are (-8192 - 8192) * 2 = -32768 and (8128 + 8128) * 2 = 32512.
        auto clamp = [](int v) { return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); };
        wav_.push_back(clamp(left));
        wav_.push_back(clamp(right));
        ++frames_;
    }
}

int PaulaAudio::write_wav(const std::string& path) {
    bool any = false;
    for (const Channel& c : ch_) any |= c.playing;
    render(any ? timeline_.now() : last_stop_);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return -1;
    auto le32 = [&](uint32_t v) { uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; fwrite(b, 1, 4, f); };
    auto le16 = [&](uint16_t v) { uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)}; fwrite(b, 1, 2, f); };
    uint32_t data = uint32_t(wav_.size() * 2);
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data chunk's header make 36.
    le32(36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    le32(16);
    le16(1);
    le16(2);
    le32(wav_rate);
    le32(wav_rate * 4);
    le16(4);
    le16(16);
    fwrite("data", 1, 4, f);
    le32(data);
    for (int16_t v : wav_) le16(uint16_t(v));
    // The error flag must be read before fclose() ends the stream; fclose() can fail as well when
    // it flushes the last bytes.
    bool failed = ferror(f);
    if (fclose(f) || failed) {
        if (!errno) errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace ruze
