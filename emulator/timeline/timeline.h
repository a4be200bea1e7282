// One virtual clock for the whole machine. Every device and the processor derive their time
// from it, so that calibration loops in the guest see consistent rates and runs replay exactly.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace ruze {

using Picoseconds = uint64_t;
constexpr Picoseconds ps_per_second = 1'000'000'000'000ull;

// Convert a frequency in Hz into the tick count elapsed after `t` picoseconds.
inline uint64_t ticks_at(Picoseconds t, uint64_t hz) {
    return uint64_t((unsigned __int128)t * hz / ps_per_second);
}
// Time at which tick number `n` of an `hz` clock happens (rounded up).
inline Picoseconds time_of_tick(uint64_t n, uint64_t hz) {
    return Picoseconds(((unsigned __int128)n * ps_per_second + hz - 1) / hz);
}

class Timeline {
public:
    using Callback = std::function<void()>;
    using EventId = uint64_t;

    Picoseconds now() const { return now_; }
    void advance(Picoseconds dt) { now_ += dt; }
    void advance_to(Picoseconds t) { if (t > now_) now_ = t; }

    // Earliest pending event, or ~0 when there is none. The processor compares against it
    // on its fast path, so it is a plain field.
    Picoseconds next_due() const { return next_due_; }

    // How far an idle leap towards `due` may go: to `due` itself, unless time is paced to a
    // host peer (the hook may wait for wall time, and returns where the leap ends).
    std::function<Picoseconds(Picoseconds due)> pace_leap;
    Picoseconds leap_limit(Picoseconds due) { return pace_leap ? pace_leap(due) : due; }

    EventId schedule(Picoseconds at, Callback cb);
    void cancel(EventId id);
    // Run every event whose time has come, in time order (ties by scheduling order).
    void run_due();
    // Events run so far: unchanged means nothing has happened between two looks.
    uint64_t runs() const { return runs_; }

private:
    struct Event { Picoseconds at; EventId id; Callback cb; };
    void recompute();
    Picoseconds now_ = 0;
    Picoseconds next_due_ = ~Picoseconds(0);
    EventId next_id_ = 1;
    uint64_t runs_ = 0;
    std::vector<Event> events_;
};

} // namespace ruze
