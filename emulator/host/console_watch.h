// Reads the guest's console output line by line for the texts that tell how a run ends:
// the kernel's panic line, its words before halting and powering off, and a heartbeat text
// whose lines a test counts.
#pragma once
#include <cstdint>
#include <string>

namespace ruze {

class ConsoleWatch {
public:
    void feed(uint8_t byte);
    bool saw_panic() const { return panic_; }
    bool saw_halt() const { return halt_; }
    bool saw_power_down() const { return power_down_; }
    // Part of a line is out: a message of the emulator's own should start on a new one.
    bool mid_line() const { return !line_.empty(); }
    uint64_t bytes() const { return bytes_; }
    // The panic line once it is complete (empty before).
    const std::string& panic_line() const { return panic_text_; }
    // Lines that held the heartbeat text so far (none is looked for while it is empty).
    void watch_heartbeat(const std::string& text) { heartbeat_text_ = text; }
    uint64_t heartbeats() const { return heartbeats_; }

private:
    void line_done();
    std::string line_;
    uint64_t bytes_ = 0;
    std::string panic_text_;
    std::string heartbeat_text_;
    uint64_t heartbeats_ = 0;
    bool panic_ = false, halt_ = false, power_down_ = false;
};

} // namespace ruze
