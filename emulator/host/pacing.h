// Paced time: while the guest talks to a host peer with real timers (a TAP port, a pty or
// TCP serial line), emulated time must not run ahead of wall time, or the peer's answers
// come too late. An idle leap ends at wall time, and the wait for it sleeps in poll() on the
// peers' descriptors so that a frame wakes the guest at once.
#pragma once
#include <chrono>
#include <functional>
#include <vector>
#include "timeline/timeline.h"

namespace ruze {

class Cpu;

class Pacer {
public:
    Pacer(Timeline& timeline, Cpu& cpu) : timeline_(timeline), cpu_(cpu) {}
    ~Pacer();

    // A descriptor to wait on and what takes its input (called when it is readable).
    void add_peer(int fd, std::function<void()> on_readable);
    // From now on the timeline's idle leaps are paced; emulated time starts level with wall time.
    void start();
    // After a run slice: wait while emulated time is ahead of wall time.
    void keep_pace();

private:
    Picoseconds wall() const;
    Picoseconds leap(Picoseconds due);
    void wait(Picoseconds span);

    Timeline& timeline_;
    Cpu& cpu_;
    struct Peer { int fd; std::function<void()> on_readable; };
    std::vector<Peer> peers_;
    std::chrono::steady_clock::time_point wall_origin_, slice_start_;
    Picoseconds virtual_origin_ = 0;
    bool started_ = false;
};

} // namespace ruze
