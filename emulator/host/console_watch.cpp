#include "host/console_watch.h"

namespace ruze {

void ConsoleWatch::feed(uint8_t byte) {
    bytes_++;
    if (byte == '\n') { line_done(); return; }
    if (byte == '\r') return;
    if (line_.size() < 4096) line_.push_back(char(byte));
    // The panic is known as soon as its words are out; the rest of the line may never come.
    if (!panic_ && line_.find("Kernel panic: ") != std::string::npos) panic_ = true;
}

void ConsoleWatch::line_done() {
    if (line_.find("Kernel panic: ") != std::string::npos) {
        panic_ = true;
        if (panic_text_.empty()) panic_text_ = line_;
    }
    if (line_.find("System halted.") != std::string::npos) halt_ = true;
    if (line_.find("Power down.") != std::string::npos) power_down_ = true;
    if (!heartbeat_text_.empty() && line_.find(heartbeat_text_) != std::string::npos) heartbeats_++;
    line_.clear();
}

} // namespace ruze
