// Reads the guest's console output line by line for the texts that tell how a run ends:
// the kernel's panic line, and its words before halting, powering off and restarting.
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
    bool saw_restart() const { return restart_; }
    // The panic line has been seen and completed (its message is all there).
    bool panic_line_done() const { return panic_done_; }
    const std::string& panic_line() const { return panic_text_; }

private:
    void line_done();
    std::string line_;
    std::string panic_text_;
    bool panic_ = false, panic_done_ = false, halt_ = false, power_down_ = false, restart_ = false;
};

} // namespace ruze
