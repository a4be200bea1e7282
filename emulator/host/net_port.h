// The host end of an Ethernet chip: a TAP device (or no cable), and a pcap record of what
// the port sees. Frames from the TAP are taken on a timeline event while one is attached.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>
#include <memory>
#include <string>
#include "board/net_chip.h"
#include "timeline/timeline.h"
#include "host/options.h"

namespace ruze {

class NetPort {
public:
    // Null with `error` set when the TAP or the pcap file cannot be opened.
    static std::unique_ptr<NetPort> open(const RunOptions::NetPort& options, NetChip& chip, Timeline& timeline,
                                         std::string& error);
    ~NetPort();
    NetPort(const NetPort&) = delete;
    NetPort& operator=(const NetPort&) = delete;

    int descriptor() const { return fd_; }   // -1 when the cable is unplugged
    // Take the frames waiting on the TAP and hand them to the chip at the wire's pace.
    void drain();

    struct Counts { uint64_t sent = 0, unplugged = 0, send_failed = 0, received = 0, refused = 0; };
    const Counts& counts() const { return counts_; }

private:
    NetPort(NetChip& chip, Timeline& timeline) : chip_(chip), timeline_(timeline) {}
    void send(const uint8_t* frame, size_t len);
    void record(const uint8_t* frame, size_t len);
    void schedule_poll();
    void deliver();

    NetChip& chip_;
    Timeline& timeline_;
    int fd_ = -1;
    FILE* pcap_ = nullptr;
    Counts counts_;
    // Frames read from the TAP that the wire has not carried yet, and when it is free again.
    std::deque<std::vector<uint8_t>> pending_;
    Picoseconds wire_free_at_ = 0;
    bool delivery_scheduled_ = false;
};

} // namespace ruze
