// A printer on a parallel port, as the port's lines see it: a strobe hands it the data
// byte when it is not busy; it then stays busy while it takes the byte, pulses acknowledge
// and is ready again. Every byte it takes goes to `on_byte` (the host's capture file); a
// strobe while busy is lost, as on the real wire.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include "timeline/timeline.h"

namespace ruze {

class ParallelPrinter {
public:
    static constexpr Picoseconds busy_time = 20'000'000, ack_time = 5'000'000;   // 20 and 5 microseconds
    explicit ParallelPrinter(Timeline& timeline) : timeline_(timeline) {}
    ~ParallelPrinter();

    void strobe(uint8_t data);
    bool busy() const { return busy_; }
    bool acknowledging() const { return ack_; }
    uint64_t lost() const { return lost_; }

    std::function<void(uint8_t)> on_byte;
    std::function<void()> on_ack;          // the acknowledge pulse begins
    std::function<void()> on_lines;        // busy or acknowledge changed

private:
    void changed() { if (on_lines) on_lines(); }
    Timeline& timeline_;
    bool busy_ = false, ack_ = false;
    uint64_t lost_ = 0;
    Timeline::EventId event_ = 0;
};

// The host side: printed bytes appended to a file as they come.
class PrinterCapture {
public:
    ~PrinterCapture();
    bool open(const std::string& path, std::string& error);
    void put(uint8_t b);
private:
    FILE* file_ = nullptr;
};

} // namespace ruze
