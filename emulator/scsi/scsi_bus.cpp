/*
 * Passes the initiator's calls to the one connected target and turns what targets do into
 * initiator events. select() or reselect() sets connected_, the phase, REQ and byte calls go
 * through that pointer, and released() or reset() clears it. When no target answers a selection,
 * selecting_ keeps the bus busy until the time-out event fires or abandon_selection() cancels it.
 */
#include "scsi/scsi_bus.h"
#include "scsi/scsi_target.h"

namespace ruze {

const char* scsi_phase_name(ScsiPhase phase) {
    switch (phase) {
    case ScsiPhase::data_out: return "DATA OUT";
    case ScsiPhase::data_in: return "DATA IN";
    case ScsiPhase::command: return "COMMAND";
    case ScsiPhase::status: return "STATUS";
    case ScsiPhase::message_out: return "MESSAGE OUT";
    case ScsiPhase::message_in: return "MESSAGE IN";
    case ScsiPhase::bus_free: return "BUS FREE";
    }
    return "?";
}

ScsiBus::~ScsiBus() {
    if (selection_event_) timeline_.cancel(selection_event_);
}

void ScsiBus::attach(std::unique_ptr<ScsiTarget> target) {
    unsigned id = target->id();
    // An id of 16 or more is dropped and the target destroyed with its unique_ptr; a second target
    // on the same id replaces the first.
    if (id >= max_ids) return;
    target->attach_bus(this);
    targets_[id] = std::move(target);
}

bool ScsiBus::select(unsigned id, bool atn, Picoseconds timeout) {
    if (!is_free()) return false;
    atn_ = atn;
    parity_error_ = false;
    ScsiTarget* t = target(id);
    // Selecting the initiator's own id runs into the time-out like an empty id.
    if (t && id != initiator_id_) {
        connected_ = t;
        t->selected(atn);
        return true;
    }
    // Nobody pulls BSY: the initiator gives up after its time-out.
    selecting_ = true;
    selection_event_ = timeline_.schedule(timeline_.now() + timeout, [this] {
        selection_event_ = 0;
        selecting_ = false;
        atn_ = false;
        if (initiator_) initiator_->bus_event(ScsiInitiator::Event::selection_timeout);
    });
    return false;
}

void ScsiBus::abandon_selection() {
    if (selection_event_) timeline_.cancel(selection_event_);
    selection_event_ = 0;
    selecting_ = false;
    atn_ = false;
}

ScsiPhase ScsiBus::phase() const { return connected_ ? connected_->phase() : ScsiPhase::bus_free; }

bool ScsiBus::req() const { return connected_ && connected_->req(); }

int ScsiBus::connected_id() const { return connected_ ? int(connected_->id()) : -1; }

uint8_t ScsiBus::take_byte() {
    parity_error_ = false;
    if (!req() || !scsi_phase_in(phase())) return 0xff;   // nothing drives the data lines
    return connected_->send_byte();
}

uint8_t ScsiBus::peek_byte() const {
    return req() && scsi_phase_in(phase()) ? connected_->peek_byte() : 0xff;
}

void ScsiBus::give_byte(uint8_t b) {
    if (req() && !scsi_phase_in(phase())) connected_->receive_byte(b);
}

size_t ScsiBus::take(uint8_t* out, size_t n) {
    parity_error_ = false;
    if (!req() || phase() != ScsiPhase::data_in) return 0;
    return connected_->send(out, n);
}

size_t ScsiBus::give(const uint8_t* data, size_t n) {
    if (!req()) return 0;
    if (phase() == ScsiPhase::data_out) return connected_->receive(data, n);
    size_t done = 0;
    // Command bytes one by one, so that the target can change phase between them.
    while (done < n && req() && phase() == ScsiPhase::command) connected_->receive_byte(data[done++]);
    return done;
}

void ScsiBus::set_atn(bool on) {
    // Only the rising edge reaches the target; setting ATN again while it is up does nothing.
    bool rising = on && !atn_;
    atn_ = on;
    if (rising && connected_) connected_->attention();
}

uint16_t ScsiBus::held_lines() const {
    uint16_t v = 0;
    for (unsigned id = 0; id < max_ids; id++)
        if (targets_[id] && targets_[id]->config().hold_bus) v |= uint16_t(1u << id);
    return v;
}

void ScsiBus::reset() {
    // Cancelling first keeps a selection_timeout event from arriving after the reset.
    abandon_selection();
    connected_ = nullptr;
    atn_ = false;
    parity_error_ = false;
    for (auto& t : targets_)
        if (t) t->bus_reset();
}

bool ScsiBus::reselect(ScsiTarget& t) {
    if (!is_free()) return false;
    // Set before the event, because the initiator may read the phase and take bytes inside its
    // handler.
    connected_ = &t;
    if (initiator_) initiator_->bus_event(ScsiInitiator::Event::reselected);
    return true;
}

void ScsiBus::request_after_wait(ScsiTarget& t) {
    if (connected_ == &t && initiator_) initiator_->bus_event(ScsiInitiator::Event::request);
}

void ScsiBus::released(ScsiTarget& t) {
    // ATN drops even when the target was no longer the connected one.
    if (connected_ == &t) connected_ = nullptr;
    atn_ = false;
}

} // namespace ruze
