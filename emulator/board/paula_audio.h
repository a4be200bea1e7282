// Paula's four audio channels as far as DMA goes: the registers, a block of AUDxLEN words
// fetched from chip RAM every AUDxLEN*2 samples of AUDxPER colour clocks, the channel's
// request at each block reload, and a log of every start and stop with the resulting tone.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "board/paula_interrupts.h"
#include "core/timeline.h"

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
    };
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
};

} // namespace ruze
