// Paula's four audio channels as far as DMA goes: the registers, a block of AUDxLEN words
// fetched from chip RAM every AUDxLEN*2 samples of AUDxPER colour clocks, the channel's
// request at each block reload, and a log of every start and stop with the resulting tone.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "board/paula_interrupts.h"
#include "timeline/timeline.h"

namespace ruze {

class PaulaAudio {
public:
    PaulaAudio(PaulaInterrupts& interrupts, Timeline& timeline, uint64_t colorclock_hz,
               const uint8_t* chip_ram, uint32_t chip_size);
    ~PaulaAudio();

    // Channel register n (0 LCH, 1 LCL, 2 LEN, 3 PER, 4 VOL, 5 DAT) of channel `ch`.
    void write(int ch, int reg, uint16_t value);
    // DMACON changed: channels whose DMA is now on start, those now off stop.
    void dma_changed(uint16_t dmacon);

    std::function<void(const std::string&)> log;

    // The mixed stereo stream (channels 0 and 3 left, 1 and 2 right, each scaled by its
    // volume), resampled to 44.1 kHz 16-bit, from the first start to the last stop.
    static constexpr uint32_t wav_rate = 44100;
    void record_wav() { recording_ = true; }
    // 0, or -1 with errno when the file cannot be written.
    int write_wav(const std::string& path);
    const std::vector<int16_t>& recorded() const { return wav_; }
    // The last block fetched by a channel (for tests and a future host audio output).
    const std::vector<uint8_t>& last_block(int ch) const { return ch_[ch & 3].block; }

private:
    struct Channel {
        uint32_t location = 0;
        uint16_t length = 0, period = 0, volume = 0;
        bool playing = false;
        Timeline::EventId event = 0;
        Picoseconds next_reload = 0;
        std::vector<uint8_t> block;
        Picoseconds block_start = 0;   // when the block now playing began
        uint16_t block_period = 0;
    };
    // Renders the stream up to `until` with the channels as they are.
    void render(Picoseconds until);
    int sample(const Channel& c, Picoseconds t) const;
    void start(int ch);
    void stop(int ch);
    void reload(int ch);
    Picoseconds block_time(const Channel& c) const;

    PaulaInterrupts& interrupts_;
    Timeline& timeline_;
    uint64_t colorclock_hz_;
    const uint8_t* chip_ram_;
    uint32_t chip_size_;
    Channel ch_[4];
    bool recording_ = false, started_ = false;
    uint64_t frames_ = 0;        // output frames rendered since the first start
    Picoseconds first_start_ = 0, last_stop_ = 0;
    std::vector<int16_t> wav_;
};

} // namespace ruze
