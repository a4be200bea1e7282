// What an Ethernet port needs of a board's controller: frames from the wire in, frames for
// the wire out, and the chip's own notes for the board trace.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ruze {

class NetChip {
public:
    virtual ~NetChip() = default;
    // A frame from the wire (without FCS); false when the chip did not take it.
    virtual bool receive(const uint8_t* frame, size_t len) = 0;
    std::function<void(const uint8_t* frame, size_t len)> transmit;   // what goes onto the wire
    std::function<void(const std::string&)> log;
};

} // namespace ruze
