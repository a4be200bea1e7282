/*
 * Checks, on a Timeline moved by hand, the order events run in, the next due time and the tick
 * conversions.
 */
#include <gtest/gtest.h>
#include <vector>
#include "timeline/timeline.h"

using namespace ruze;

TEST(Timeline, EventsRunInTimeOrderThenSchedulingOrder) {
    Timeline t;
    std::vector<int> order;
    t.schedule(300, [&] { order.push_back(3); });
    t.schedule(100, [&] { order.push_back(1); });
    t.schedule(100, [&] { order.push_back(2); });
    auto dropped = t.schedule(200, [&] { order.push_back(99); });
    t.cancel(dropped);
    EXPECT_EQ(t.next_due(), 100u);
    t.advance_to(250);
    t.run_due();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(t.next_due(), 300u);
    t.advance(50);
    t.run_due();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(t.next_due(), ~Picoseconds(0));
}

TEST(Timeline, EventScheduledFromCallbackForNowRunsInSamePass) {
    Timeline t;
    int runs = 0;
    // The inner event is due at 10, which is already now, so the loop in run_due picks it up
    // before returning.
    t.schedule(10, [&] { ++runs; t.schedule(t.now(), [&] { ++runs; }); });
    t.advance_to(10);
    t.run_due();
    EXPECT_EQ(runs, 2);
}

TEST(Timeline, TickConversionsRoundTrip) {
    const uint64_t hz = 16'666'667;          // time base of a 66.67 MHz bus
    for (uint64_t n : {0ull, 1ull, 12345ull, 16'666'667ull, 1'000'000'000ull}) {
        Picoseconds at = time_of_tick(n, hz);
        EXPECT_EQ(ticks_at(at, hz), n);
        // Tick 1 falls at 60000 ps, rounded up from 59999.9988, so 59999 still gives 0. Zero is
        // skipped because at - 1 would wrap.
        if (at) EXPECT_EQ(ticks_at(at - 1, hz), n - 1);
    }
}
