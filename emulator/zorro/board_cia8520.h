// The 8520 on the A2232's own bus: two ports whose pins the far ends drive (carrier and
// CTS lines) and the two interval timers, counted in the board's CIA clock ticks. The
// board leaves its interrupt output unconnected, so flags are only read.
#pragma once
#include <cstdint>

namespace ruze {

class BoardCia8520 {
public:
    uint8_t read(unsigned reg, uint64_t tick);
    void write(unsigned reg, uint8_t value, uint64_t tick);
    void hardware_reset(uint64_t tick);
    // Input pins of port A and B, high when nothing drives them low.
    uint8_t pins[2] = {0xff, 0xff};

private:
    struct Timer {
        uint16_t latch = 0xffff, counter = 0xffff;
        uint8_t control = 0;
        uint64_t last = 0;
    };
    void update(Timer& t, unsigned flag, uint64_t tick);
    Timer timers_[2];
    uint8_t port_[2] = {0, 0}, ddr_[2] = {0, 0};
    uint8_t icr_ = 0, mask_ = 0;
};

} // namespace ruze
