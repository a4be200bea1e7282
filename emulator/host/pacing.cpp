#include "host/pacing.h"
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include "cpu/cpu.h"

namespace ruze {

namespace {

// Emulated time may lag wall time (a slow stretch of emulation) by this much before the
// lag is forgiven, so that the guest's timers do not fire in a burst to catch up.
constexpr Picoseconds max_lag = ps_per_second / 20;
// One wait is at most this long, and a sleeping processor hands back to the run loop this
// often, so that signals and host-time limits are seen.
constexpr Picoseconds max_wait = ps_per_second / 50;
constexpr auto max_idle_slice = std::chrono::milliseconds(100);

} // namespace

Pacer::~Pacer() {
    if (started_) timeline_.pace_leap = nullptr;
}

void Pacer::add_peer(int fd, std::function<void()> on_readable) { peers_.push_back({fd, std::move(on_readable)}); }

void Pacer::start() {
    wall_origin_ = slice_start_ = std::chrono::steady_clock::now();
    virtual_origin_ = timeline_.now();
    started_ = true;
    timeline_.pace_leap = [this](Picoseconds due) { return leap(due); };
}

Picoseconds Pacer::wall() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall_origin_).count();
    return virtual_origin_ + Picoseconds(ns) * 1000;
}

void Pacer::wait(Picoseconds span) {
    std::vector<pollfd> fds;
    for (const Peer& p : peers_) fds.push_back({p.fd, POLLIN, 0});
    struct timespec ts{time_t(span / ps_per_second), long(span % ps_per_second / 1000)};
    int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (n <= 0) return;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) peers_[i].on_readable();
}

Picoseconds Pacer::leap(Picoseconds due) {
    const Picoseconds now = timeline_.now();
    Picoseconds w = wall();
    if (w > now + max_lag) {
        wall_origin_ += std::chrono::nanoseconds((w - now - max_lag) / 1000);
        w = wall();
    }
    if (due <= w) return due;
    wait(std::min(due - w, max_wait));
    if (std::chrono::steady_clock::now() - slice_start_ > max_idle_slice) cpu_.request_stop(StopReason::instruction_limit);
    return std::max(now, std::min(due, wall()));
}

void Pacer::keep_pace() {
    slice_start_ = std::chrono::steady_clock::now();
    if (!started_) return;
    for (;;) {
        Picoseconds w = wall(), now = timeline_.now();
        if (now <= w) return;
        wait(std::min(now - w, max_wait));
    }
}

} // namespace ruze
