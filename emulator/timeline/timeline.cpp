/*
 * Keeps pending events in an unsorted vector and caches the earliest time in next_due_, which must
 * follow each change to that vector.
 */
#include "timeline/timeline.h"
#include <algorithm>

namespace ruze {

Timeline::EventId Timeline::schedule(Picoseconds at, Callback cb) {
    EventId id = next_id_++;
    events_.push_back({at, id, std::move(cb)});
    // An added event can only lower the minimum, so no rescan is needed.
    if (at < next_due_) next_due_ = at;
    return id;
}

void Timeline::cancel(EventId id) {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.id == id; });
    if (it == events_.end()) return;
    events_.erase(it);
    recompute();
}

void Timeline::recompute() {
    next_due_ = ~Picoseconds(0);
    for (const Event& e : events_) next_due_ = std::min(next_due_, e.at);
}

void Timeline::run_due() {
    while (next_due_ <= now_) {
        auto it = std::min_element(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
            return a.at != b.at ? a.at < b.at : a.id < b.id;
        });
        // Moved out and erased first, since the callback may grow events_ and invalidate the
        // iterator.
        Event e = std::move(*it);
        events_.erase(it);
        recompute();
        ++runs_;
        e.cb();   // may schedule further events
    }
}

} // namespace ruze
