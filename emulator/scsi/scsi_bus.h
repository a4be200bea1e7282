// A parallel SCSI bus as the host-adapter models see it: one initiator, up to 16 target ids,
// and the connection between the initiator and at most one target at a time. The models
// drive it at the level of the bus phases: arbitration and selection (with or without ATN),
// byte transfers by REQ/ACK in the phase the target chose, ATN, RST, and the target's
// reselection after it disconnected. Every byte moves at once; only the selection time-out,
// a target's own drive time and its reconnection take virtual time, and they end in an
// event to the initiator.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include "timeline/timeline.h"

namespace ruze {

// The phases by their MSG, C/D and I/O lines; bus_free when no target is connected.
enum class ScsiPhase : uint8_t { data_out = 0, data_in = 1, command = 2, status = 3, message_out = 6, message_in = 7, bus_free = 8 };
const char* scsi_phase_name(ScsiPhase phase);
inline bool scsi_phase_in(ScsiPhase p) { return p == ScsiPhase::data_in || p == ScsiPhase::status || p == ScsiPhase::message_in; }

class ScsiTarget;

// What the bus tells the initiator when something happens that it did not do itself.
class ScsiInitiator {
public:
    enum class Event { selection_timeout, request, reselected };
    virtual ~ScsiInitiator() = default;
    virtual void bus_event(Event e) = 0;
};

class ScsiBus {
public:
    static constexpr unsigned max_ids = 16;
    explicit ScsiBus(Timeline& timeline) : timeline_(timeline) {}
    ~ScsiBus();

    Timeline& timeline() { return timeline_; }
    void attach(std::unique_ptr<ScsiTarget> target);
    ScsiTarget* target(unsigned id) const { return id < max_ids ? targets_[id].get() : nullptr; }
    void set_initiator(unsigned id, ScsiInitiator* initiator) { initiator_id_ = id, initiator_ = initiator; }
    unsigned initiator_id() const { return initiator_id_; }

    // Initiator side.
    bool is_free() const { return !connected_ && !selecting_ && !held_lines(); }
    // The data lines (one per id) of targets that hold BSY whatever happens; 0 on a sound bus.
    uint16_t held_lines() const;
    // Won when the bus is free; a target waiting to reselect loses to the initiator's id.
    bool arbitrate() const { return is_free(); }
    // True when the target answered (it is connected now). Else, after `timeout`, a
    // selection_timeout event, unless abandon_selection() came first.
    bool select(unsigned id, bool atn, Picoseconds timeout);
    void abandon_selection();
    bool selecting() const { return selecting_; }
    ScsiPhase phase() const;
    bool req() const;
    int connected_id() const;
    // One byte in an IN phase, out in an OUT phase; each needs REQ.
    uint8_t take_byte();
    // The byte on the data lines of an IN phase before the initiator acknowledges it.
    uint8_t peek_byte() const;
    void give_byte(uint8_t b);
    // As many bytes of the current data phase as come before the phase changes or REQ drops.
    size_t take(uint8_t* out, size_t n);
    size_t give(const uint8_t* data, size_t n);
    // The last byte taken carried a parity error.
    bool parity_error() const { return parity_error_; }
    void set_atn(bool on);
    bool atn() const { return atn_; }
    // RST: every target resets, the connection and any selection end.
    void reset();

    // Target side.
    bool reselect(ScsiTarget& t);           // false when the bus is not free
    void request_after_wait(ScsiTarget& t); // REQ rises again after the target's own time
    void released(ScsiTarget& t);           // the target went to bus free
    void set_parity_error(bool e) { parity_error_ = e; }

private:
    Timeline& timeline_;
    std::array<std::unique_ptr<ScsiTarget>, max_ids> targets_{};
    ScsiInitiator* initiator_ = nullptr;
    unsigned initiator_id_ = 7;
    ScsiTarget* connected_ = nullptr;
    bool selecting_ = false;
    Timeline::EventId selection_event_ = 0;
    bool atn_ = false;
    bool parity_error_ = false;
};

} // namespace ruze
