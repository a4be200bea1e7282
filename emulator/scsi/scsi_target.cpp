/*
 * Plays the target side of a connection as a phase machine: phase_ and req_ say what the target
 * asks for, and the bytes that move drive it on. selected() opens a command, receive_byte()
 * gathers messages and the CDB, start_command() gets a PacketReply from execute(), and
 * data_phase_or_status() leads on to data, status and COMMAND COMPLETE. Outgoing messages are
 * queued with an After value, which message_done() carries out once the last byte is taken;
 * disconnection and reselection are chained this way through timeline events. Configuration
 * switches insert faults and unusual replies along this path.
 */
#include "scsi/scsi_target.h"
#include <algorithm>
#include <cstring>
#include "backend/disk_image.h"

namespace ruze {

using namespace mmc;

namespace {

enum : uint8_t {
    msg_complete = 0x00, msg_extended = 0x01, msg_save_pointer = 0x02, msg_restore_pointers = 0x03,
    msg_disconnect = 0x04, msg_initiator_error = 0x05, msg_abort = 0x06, msg_reject = 0x07, msg_nop = 0x08,
    msg_parity_error = 0x09, msg_device_reset = 0x0c, msg_simple_tag = 0x20, msg_ordered_tag = 0x22,
};
enum : uint8_t { status_good = 0x00, status_check = 0x02, status_busy = 0x08, status_conflict = 0x18, status_queue_full = 0x28 };
enum : uint8_t { key_medium = 3, key_illegal = 5, key_attention = 6, key_aborted = 0x0b };

constexpr Picoseconds byte_phase_gap = 1'000'000;        // 1 us between single-byte COMMAND phases
constexpr Picoseconds reconnect_time = 100'000'000;      // 100 us off the bus after DISCONNECT
constexpr Picoseconds reselect_retry = 20'000'000;
// A read longer than this many bytes may leave the bus once, exactly at this offset.
constexpr uint64_t disconnect_point = 4096;
constexpr uint64_t chunk_limit = 64 * 1024;

// A small reply's data, whole.
std::vector<uint8_t> collect(const PacketReply& r) {
    // A reply that is not IN data, is longer than 4096 bytes or fails to fill gives an empty
    // vector, so callers must check the size before they index it.
    std::vector<uint8_t> d(r.dir == PacketReply::Dir::in && r.length <= 4096 ? r.length : 0);
    if (!d.empty() && !r.fill(0, d.data(), d.size())) d.clear();
    return d;
}

// Fills a fixed-width text field: short text is padded with spaces, long text is cut, and no
// terminating zero is written.
void pad(uint8_t* field, size_t size, const std::string& text) {
    memset(field, ' ', size);
    memcpy(field, text.data(), std::min(size, text.size()));
}

} // namespace

unsigned scsi_cdb_length(uint8_t opcode) {
    // The top three bits of the opcode are its group: 0x08 is group 0 with 6 bytes, 0x28 group 1
    // with 10, 0xa8 group 5 with 12. No result exceeds 16, the size of the buffer the CDB is
    // gathered in.
    switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 10;   // reserved and vendor groups: the target reads ten and refuses them
    }
}

ScsiTarget::ScsiTarget(unsigned id, const ScsiTargetConfig& config, Timeline& timeline)
    : id_(id), config_(config), timeline_(timeline) {}

ScsiTarget::~ScsiTarget() {
    // Both events capture this, so neither may outlive the target.
    if (wait_event_) timeline_.cancel(wait_event_);
    if (reselect_event_) timeline_.cancel(reselect_event_);
}

void ScsiTarget::set_unit(unsigned lun, PacketTarget* unit, const ScsiUnitConfig& config) {
    if (lun >= max_luns) return;
    Unit& u = units_[lun];
    // A null unit makes the LUN answer as absent in inquiry_data() and execute().
    u.target = unit;
    u.config = config;
    u.inquiry_attention_pending = config.inquiry_attention != 0;
    u.power_on_pending = config.power_on_attention;
    u.sense.clear();
}

std::vector<uint8_t> ScsiTarget::inquiry_data(unsigned lun) const {
    std::vector<uint8_t> d(36, 0);
    const Unit* u = lun < max_luns && units_[lun].target ? &units_[lun] : nullptr;
    if (!u) {
        d[0] = 0x7f;   // qualifier 3: no unit here
        d[2] = 2;
        d[3] = 2;
        d[4] = 31;
        return d;
    }
    // A write-once unit reports type 4 whatever device type the unit itself gives.
    unsigned type = u->config.write_once ? 4 : u->target->device_type();
    d[0] = uint8_t(type & 0x1f);
    d[1] = u->config.removable || type == 5 || type == 4 ? 0x80 : 0x00;
    d[2] = u->config.scsi1 ? 1 : 2;
    d[3] = 2;
    d[4] = 31;
    d[7] = uint8_t((config_.wide ? 0x20 : 0) | (config_.sync ? 0x10 : 0) | (config_.tags ? 0x02 : 0));
    pad(&d[8], 8, u->config.vendor);
    std::string model = u->config.model.empty() ? type == 5 ? "SCSI CD-ROM" : "SCSI DISK" : u->config.model;
    pad(&d[16], 16, model);
    pad(&d[32], 4, u->config.revision);
    // Only the five header bytes remain, with an additional length of 0 to match.
    if (u->config.short_inquiry) {
        d.resize(5);
        d[4] = 0;
    }
    return d;
}

// Raises REQ at once for every phase but bus free; a phase that must begin with REQ low goes
// through wait_then().
void ScsiTarget::enter(ScsiPhase p) {
    phase_ = p;
    req_ = p != ScsiPhase::bus_free;
}

void ScsiTarget::wait_then(Picoseconds delay, ScsiPhase p) {
    // Without a delay the phase is entered inside the call and no request event follows. With one,
    // the initiator sees the new phase with REQ low until the timeline event fires.
    if (!delay) return enter(p);
    phase_ = p;
    req_ = false;
    wait_event_ = timeline_.schedule(timeline_.now() + delay, [this, p] {
        wait_event_ = 0;
        // ATN raised while the target was busy takes it to MESSAGE OUT first.
        if (bus_ && bus_->atn() && p != ScsiPhase::message_out) {
            resume_phase_ = p;
            enter(ScsiPhase::message_out);
        } else {
            enter(p);
        }
        // Comes after enter(), since the initiator's handler may look at REQ and move bytes
        // straight away.
        if (bus_) bus_->request_after_wait(*this);
    });
}

void ScsiTarget::selected(bool atn) {
    // A command left disconnected is given up when the initiator starts another.
    if (active_) clear_nexus();
    active_ = true;
    identified_ = may_disconnect_ = tagged_ = data_disconnected_ = false;
    lun_ = 0;
    cdb_have_ = 0;
    msg_out_.clear();
    // With ATN the IDENTIFY and any other messages come first, and take_message_out() then goes on
    // to this phase to collect the CDB.
    resume_phase_ = ScsiPhase::command;
    enter(atn ? ScsiPhase::message_out : ScsiPhase::command);
}

void ScsiTarget::attention() {
    // A stalled target holds REQ low, yet still answers ATN, which is how an ABORT gets through to
    // it. While an ordinary delay runs, nothing happens here: the event in wait_then() looks at
    // ATN when it fires.
    if (stalled_ && !req_) {
        resume_phase_ = phase_;
        return enter(ScsiPhase::message_out);
    }
    if (!req_ || phase_ == ScsiPhase::message_out || phase_ == ScsiPhase::bus_free) return;
    // In the middle of a message the target finishes it first.
    if (phase_ == ScsiPhase::message_in && !msg_in_.empty()) return;
    resume_phase_ = phase_;
    enter(ScsiPhase::message_out);
}

void ScsiTarget::messages_in(std::vector<uint8_t> bytes, After after) {
    // msg_in_ is used up as the bytes go out; this copy lets the message be repeated when the
    // initiator answers MESSAGE PARITY ERROR.
    last_msg_in_ = bytes;
    msg_in_.assign(bytes.begin(), bytes.end());
    after_ = after;
    enter(ScsiPhase::message_in);
}

uint8_t ScsiTarget::send_byte() {
    if (!req_) return 0xff;
    switch (phase_) {
    case ScsiPhase::message_in: {
        uint8_t b = msg_in_.empty() ? msg_nop : msg_in_.front();
        if (!msg_in_.empty()) msg_in_.pop_front();
        if (msg_in_.empty()) {
            // May release the bus or start another phase, so the byte was saved beforehand, and
            // req_ is tested again below: after a release there is no phase left to interrupt.
            message_done();
            // ATN during the message: the initiator has something to say before we go on.
            if (bus_ && bus_->atn() && req_ && phase_ != ScsiPhase::message_out) {
                resume_phase_ = phase_;
                enter(ScsiPhase::message_out);
            }
        }
        return b;
    }
    case ScsiPhase::status: {
        uint8_t s = status_;
        // COMMAND COMPLETE is queued before ATN is looked at, so that it is already waiting if
        // MESSAGE OUT has to come first.
        messages_in({msg_complete}, After::bus_free);
        if (bus_ && bus_->atn()) {
            resume_phase_ = ScsiPhase::message_in;
            enter(ScsiPhase::message_out);
        }
        return s;
    }
    case ScsiPhase::data_in: {
        // Stays 0xff when send() has no byte left and ends the phase instead.
        uint8_t b = 0xff;
        send(&b, 1);
        return b;
    }
    default: return 0xff;
    }
}

uint8_t ScsiTarget::peek_byte() const {
    if (!req_) return 0xff;
    if (phase_ == ScsiPhase::message_in) return msg_in_.empty() ? msg_nop : msg_in_.front();
    return phase_ == ScsiPhase::status ? status_ : 0xff;
}

// Gives up the bus but keeps the command: after a DISCONNECT, reply_, the data position and
// active_ must survive for the reselection. Ending the command takes clear_nexus() as well.
void ScsiTarget::release() {
    phase_ = ScsiPhase::bus_free;
    req_ = false;
    if (bus_) bus_->released(*this);
}

void ScsiTarget::message_done() {
    switch (after_) {
    case After::bus_free:
        // Must come before the scheduling below, because clear_nexus() cancels reselect_event_.
        clear_nexus();
        release();
        if (config_.stray_reselect && !stray_done_) {
            stray_done_ = true;
            reselect_event_ = timeline_.schedule(timeline_.now() + reconnect_time, [this] {
                reselect_event_ = 0;
                stray_reselect();
            });
        }
        break;
    case After::disconnect:
        release();
        if (vanishing_) break;   // gone until a reset or the next selection
        // The unit's own delay passes while off the bus: a reply delay of 5 ms gives 5.1 ms in
        // all. The event then zeroes it, so that data_phase_or_status() does not wait for it a
        // second time.
        reselect_event_ = timeline_.schedule(timeline_.now() + reconnect_time + reply_.delay, [this] {
            reselect_event_ = 0;
            reply_.delay = 0;
            try_reselect();
        });
        break;
    case After::reselect_again:
        release();
        // reconnect_to_ is left alone, so the next reselection continues where the command really
        // stood.
        reselect_event_ = timeline_.schedule(timeline_.now() + reconnect_time, [this] {
            reselect_event_ = 0;
            try_reselect();
        });
        break;
    case After::resume: enter(resume_phase_); break;
    case After::command: enter(ScsiPhase::command); break;
    case After::data_or_status: data_phase_or_status(); break;
    case After::status: enter(ScsiPhase::status); break;
    }
}

// Reselects with nothing in progress: the initiator has no command to take up.
void ScsiTarget::stray_reselect() {
    // A command that began in the meantime takes precedence, and the stray reselection is dropped.
    if (!bus_ || active_) return;
    msg_in_.assign({uint8_t(0x80)});
    last_msg_in_ = {0x80};
    after_ = After::bus_free;
    // The message and REQ must be in place before reselect(), which calls the initiator's handler
    // at once. If the bus was busy, the phase is taken back and the attempt repeated 20 us later.
    enter(ScsiPhase::message_in);
    if (!bus_->reselect(*this)) {
        phase_ = ScsiPhase::bus_free;
        req_ = false;
        msg_in_.clear();
        reselect_event_ = timeline_.schedule(timeline_.now() + reselect_retry, [this] {
            reselect_event_ = 0;
            stray_reselect();
        });
    }
}

void ScsiTarget::try_reselect() {
    if (!bus_ || !active_) return;
    // Counted in advance, as the initiator may act on the reselection before reselect() returns; a
    // refused attempt takes the count back below.
    reselections_++;
    // IDENTIFY with the LUN in its low bits: LUN 2 gives 0x82, and a tagged command adds its tag
    // type and tag, as in 0x82 0x20 0x05.
    std::vector<uint8_t> m{uint8_t(0x80 | lun_)};
    if (tagged_) m.insert(m.end(), {tag_type_, tag_});
    after_ = reconnect_to_;
    if (config_.reselect_bad_lun && !bad_lun_done_) {
        bad_lun_done_ = true;
        // Names LUN 7 once, then releases the bus and reselects with the proper message.
        m = {uint8_t(0x80 | 7)};
        after_ = After::reselect_again;
    } else if (config_.reselect_leave_tag && tagged_ && !leave_tag_done_) {
        leave_tag_done_ = true;
        // Keeps the IDENTIFY and leaves out the two tag bytes, once; the next reselection carries
        // them.
        m.resize(1);
        after_ = After::reselect_again;
    }
    last_msg_in_ = m;
    msg_in_.assign(m.begin(), m.end());
    enter(ScsiPhase::message_in);
    if (!bus_->reselect(*this)) {
        reselections_--;
        phase_ = ScsiPhase::bus_free;
        req_ = false;
        msg_in_.clear();
        reselect_event_ = timeline_.schedule(timeline_.now() + reselect_retry, [this] {
            reselect_event_ = 0;
            try_reselect();
        });
    }
}

void ScsiTarget::receive_byte(uint8_t b) {
    if (!req_) return;
    if (phase_ == ScsiPhase::message_out) {
        if (config_.sdtr_leave_msgout && sdtr_ours_ && !msgout_left_ && msg_out_.empty() && b == msg_extended) {
            // The answer to its own SDTR cut short: no agreement, the command goes on.
            msgout_left_ = true;
            sdtr_ours_ = false;
            enter(resume_phase_);
            return;
        }
        // Bytes are gathered until ATN drops, so one phase may hold several messages. At 64 bytes
        // they are handled even with ATN still up, which bounds the buffer.
        msg_out_.push_back(b);
        // The initiator drops ATN before the last byte of what it has to say.
        if (bus_ && bus_->atn() && msg_out_.size() < 64) return;
        take_message_out();
        return;
    }
    if (phase_ == ScsiPhase::command) {
        // The first byte fixes the length, so the command starts on its last byte without a
        // further gap.
        if (cdb_have_ == 0) cdb_len_ = scsi_cdb_length(b);
        cdb_[cdb_have_++] = b;
        if (cdb_have_ == cdb_len_) return start_command();
        // REQ drops for 1 us after each byte but the last. This ends the loop in ScsiBus::give(),
        // and the initiator goes on at the request event.
        if (config_.cdb_byte_phases) wait_then(byte_phase_gap, ScsiPhase::command);
        return;
    }
    if (phase_ == ScsiPhase::data_out) receive(&b, 1);
}

// The messages the initiator sent in one MESSAGE OUT phase, in order.
bool ScsiTarget::take_message_out() {
    std::vector<uint8_t> m;
    // Swapping empties msg_out_, so the next MESSAGE OUT starts afresh. The replies to all the
    // messages are collected and sent as one MESSAGE IN.
    m.swap(msg_out_);
    std::vector<uint8_t> reply;
    bool restore = false;
    for (size_t i = 0; i < m.size();) {
        uint8_t b = m[i];
        if (b >= 0x80) {
            identified_ = true;
            lun_ = b & 7;
            may_disconnect_ = b & 0x40;
            i++;
        } else if (b >= msg_simple_tag && b <= msg_ordered_tag) {
            // Both bytes are skipped even when tags are refused; otherwise the tag value would be
            // read as a message of its own.
            if (i + 1 >= m.size() || !config_.tags) reply.push_back(msg_reject);
            else tagged_ = true, tag_type_ = b, tag_ = m[i + 1];
            i += 2;
        } else if (b == msg_extended) {
            size_t len = i + 1 < m.size() ? m[i + 1] : 0;
            // A message 01 03 01 19 0f has length 3, needs 2 + 3 bytes and moves i on by 5. With a
            // zero length or missing bytes the next message can't be located, so the rest is
            // dropped after the reject.
            if (len == 0 || i + 2 + len > m.size()) {
                reply.push_back(msg_reject);
                break;
            }
            const uint8_t* e = &m[i + 2];
            // Tested before the general case, which would answer the answer and start another
            // exchange.
            if (e[0] == 0x01 && len == 3 && sdtr_ours_) {
                // The answer to our own SDTR: taken as it stands.
                sdtr_ours_ = false;
                sync_period_ = e[1];
                sync_offset_ = std::min<uint8_t>(e[2], 15);
            } else if (e[0] == 0x01 && len == 3 && config_.sync && !config_.reject_sdtr) {
                // The period is raised to at least 25 and the offset held to 15: a request for 12
                // and 31 is answered with 25 and 15. Offset 0 means asynchronous transfer, so the
                // period becomes 0 too.
                sync_period_ = std::max<uint8_t>(e[1], 25);
                sync_offset_ = std::min<uint8_t>(e[2], 15);
                if (!sync_offset_) sync_period_ = 0;
                if (config_.greedy_sdtr) sync_period_ = 25, sync_offset_ = 15;
                reply.insert(reply.end(), {msg_extended, 3, 0x01, sync_period_, sync_offset_});
            } else if (e[0] == 0x03 && len == 2 && !config_.reject_wdtr) {
                // The width exponent is 0 for 8 bits or 1 for 16; a narrow target still answers,
                // with 0.
                width_ = config_.wide ? std::min<uint8_t>(e[1], 1) : 0;
                reply.insert(reply.end(), {msg_extended, 2, 0x03, width_});
            } else {
                reply.push_back(msg_reject);
            }
            i += 2 + len;
        } else if (b == msg_abort) {
            // ABORT ends the command without status or COMMAND COMPLETE, and any replies collected
            // so far are discarded.
            clear_nexus();
            release();
            return true;
        } else if (b == msg_device_reset) {
            clear_nexus();
            reset_units();
            // A device reset also ends the transfer agreements, so transfers are asynchronous and
            // narrow until negotiated again.
            sync_period_ = sync_offset_ = width_ = 0;
            release();
            return true;
        } else if (b == msg_initiator_error) {
            // The initiator saw bad data: send it again from the saved pointer.
            if (resume_phase_ == ScsiPhase::data_in) {
                reply.push_back(msg_restore_pointers);
                restore = true;
            }
            i++;
        } else if (b == msg_parity_error) {
            reply.insert(reply.end(), last_msg_in_.begin(), last_msg_in_.end());
            i++;
        } else if (b == msg_reject || b == msg_nop) {
            i++;
        } else {
            reply.push_back(msg_reject);
            i++;
        }
    }
    if (restore) {
        // data_saved_ is 0, or 4096 after a disconnection in mid-data. Dropping chunk_ makes
        // send() fetch again from there, even for bytes it had already buffered.
        data_at_ = data_saved_;
        chunk_.clear();
    }
    if (!reply.empty()) {
        messages_in(reply, After::resume);
        return true;
    }
    enter(resume_phase_);
    if (stalled_) req_ = false;   // nothing but ABORT or a reset moves it on
    return true;
}

// Builds 18 bytes of fixed-format sense and keeps them in the unit for the next REQUEST SENSE; the
// reply itself carries only the check flag. Bit 0x80 of the first byte marks the information field
// as valid. Without a unit nothing is stored, and execute() makes up the sense when asked.
PacketReply ScsiTarget::check(Unit* u, uint8_t key, uint8_t asc, uint8_t ascq, std::optional<uint32_t> info) {
    std::vector<uint8_t> s(18, 0);
    s[0] = info ? 0xf0 : 0x70;
    s[2] = key;
    if (info) set32(&s[3], *info);
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    if (u) u->sense = s;
    PacketReply r;
    r.check = true;
    return r;
}

PacketReply ScsiTarget::execute(Unit* u, const uint8_t* cdb) {
    uint8_t op = cdb[0];
    // Without a unit only INQUIRY and REQUEST SENSE return data, which is how an initiator finds
    // out that the LUN is empty.
    if (!u) {
        if (op == 0x12) {
            return packet_data(inquiry_data(lun_), cdb[4]);
        }
        if (op == 0x03) {
            std::vector<uint8_t> s(18, 0);
            s[0] = 0x70;
            s[2] = key_illegal;
            s[7] = 10;
            s[12] = 0x25;   // logical unit not supported
            return packet_data(s, cdb[4]);
        }
        return check(nullptr, key_illegal, 0x25);
    }
    if (op == 0x03) {
        std::vector<uint8_t> s;
        // Fails the first REQUEST SENSE that has sense to deliver, and that sense is lost.
        if (u->config.sense_check && !u->sense_check_done && !u->sense.empty()) {
            u->sense_check_done = true;
            u->sense.clear();
            PacketReply r;
            r.check = true;
            return r;
        }
        // Sense made here takes precedence over the unit's own and is handed out once, since the
        // swap leaves u->sense empty.
        if (!u->sense.empty()) s.swap(u->sense);
        else s = collect(u->target->command(cdb));
        if (u->config.long_sense && s.size() >= 8) {
            // 0xf4 is 244 bytes after the first 8, thus 252.
            s[7] = 0xf4;    // claims 252 bytes
            s.resize(252, 0);
        }
        return packet_data(s, cdb[4]);
    }
    // Sense belongs to the command before; any command other than REQUEST SENSE discards it.
    u->sense.clear();
    // INQUIRY passes without using up the attention, which stays for the first other command.
    if (u->power_on_pending && op != 0x12) {
        u->power_on_pending = false;
        return check(u, key_attention, 0x29);
    }
    if (op == 0x12) {
        if (u->inquiry_attention_pending) {
            u->inquiry_attention_pending = false;
            return check(u, key_attention, u->config.inquiry_attention);
        }
        if (cdb[1] & 1) return check(u, key_illegal, 0x24);   // no vital product data pages
        return packet_data(inquiry_data(lun_), cdb[4]);
    }
    bool rw6 = op == 0x08 || op == 0x0a, rw10 = op == 0x28 || op == 0x2a;
    // With the information field marked valid, as drivers that fall back to the 6-byte form
    // only believe such sense.
    if (rw10 && u->config.no_ten_byte) return check(u, key_illegal, 0x20, 0, get32(cdb + 2));
    if (rw6 || rw10) {
        // The 6-byte form has a 21-bit block address and takes a count of 0 as 256 blocks; in the
        // 10-byte form 0 means no blocks.
        uint64_t lba = rw6 ? get24(cdb + 1) & 0x1fffff : get32(cdb + 2);
        unsigned count = rw6 ? (cdb[4] ? cdb[4] : 256) : get16(cdb + 7);
        u->data_commands++;
        // The override travels beside an empty reply; data_phase_or_status() tests it first and
        // sends it in place of a data phase.
        if (u->config.reservation_conflict) return status_override_ = status_conflict, PacketReply{};
        // The count includes the current command, so a value of 3 answers BUSY to the 3rd, 6th and
        // 9th.
        if (u->config.busy_every && u->data_commands % u->config.busy_every == 0)
            return status_override_ = status_busy, PacketReply{};
        if (u->config.queue_full_every && u->data_commands % u->config.queue_full_every == 0)
            return status_override_ = status_queue_full, PacketReply{};
        if (u->data_commands <= u->config.queue_full_first) return status_override_ = status_queue_full, PacketReply{};
        // True when the block lies in the half-open range of the transfer: LBA 100 with count 8
        // covers 100 to 107, and count 0 covers nothing.
        auto reaches = [&](const std::optional<uint64_t>& b) { return b && *b >= lba && *b < lba + count; };
        if (reaches(u->config.hang_block)) {
            hung_ = true;
            return PacketReply{};
        }
        if (reaches(u->config.stall_block) && !u->stall_done) {
            u->stall_done = true;
            // hung_ alone keeps the target silent; stalled_ adds that attention() still takes
            // messages.
            hung_ = stalled_ = true;
            return PacketReply{};
        }
        // vanishing_ lets send() disconnect in mid-data even with config_.disconnect off, and
        // message_done() then schedules no reselection.
        if (op == 0x08 || op == 0x28)
            if (reaches(u->config.vanish_block) && !u->vanish_done) u->vanish_done = vanishing_ = true;
        if (reaches(u->config.medium_error_block)) {
            uint64_t bad = *u->config.medium_error_block;
            bool write = op == 0x0a || op == 0x2a;
            // The unit runs the command even so, because its reply supplies the data and block
            // size for the part before the bad block. A check of the unit's own takes precedence.
            PacketReply r = u->target->command(cdb);
            if (r.check) return r;
            check(u, key_medium, write ? 0x0c : 0x11, 0, uint32_t(bad));
            if (bad == lba) return PacketReply{.check = true};
            // The good blocks move first and the check follows at the end: LBA 100 with block 103
            // bad and 512-byte blocks allows 1536 bytes.
            data_fault_ = true;
            // The blocks before the bad one, in the unit's own block size (2048 on a CD-ROM).
            fault_limit_ = (bad - lba) * (r.block ? r.block : DiskImage::sector_size);
            return r;
        }
        return u->target->command(cdb);
    }
    if (op == 0x25 && (u->config.capacity_blocks || u->config.block_size)) {
        std::vector<uint8_t> d = collect(u->target->command(cdb));
        if (d.size() < 8) return PacketReply{.check = true};
        // READ CAPACITY returns the last block address, not the count: 1000 blocks give 999.
        if (u->config.capacity_blocks) set32(&d[0], *u->config.capacity_blocks - 1);
        if (u->config.block_size) set32(&d[4], *u->config.block_size);
        return packet_data(d);
    }
    return u->target->command(cdb);
}

void ScsiTarget::start_command() {
    commands_++;
    std::array<uint8_t, 16> cdb = cdb_;
    // Without an IDENTIFY the LUN comes from the top three bits of CDB byte 1: 0x40 means LUN 2.
    // They are then cleared in a copy, so the unit doesn't see them as part of the block address.
    if (!identified_) lun_ = cdb[1] >> 5;
    cdb[1] &= 0x1f;
    Unit* u = units_[lun_].target ? &units_[lun_] : nullptr;
    // These must be reset before execute(), which sets them for this command.
    status_override_.reset();
    data_fault_ = false;
    fault_limit_ = ~uint64_t(0);
    reply_ = execute(u, cdb.data());
    if (hung_) {
        req_ = false;   // holds the bus and never asks for anything again
        return;
    }
    data_at_ = data_saved_ = 0;
    data_limit_ = std::min<uint64_t>(reply_.dir == PacketReply::Dir::none ? 0 : reply_.length, fault_limit_);
    chunk_.clear();
    chunk_at_ = 0;
    // Each of the four insertions below returns, so one command carries at most one of them, and a
    // second that is enabled waits for the next command. This one ends the command with no status
    // at all.
    if (config_.bad_ending && !bad_ending_sent_) {
        bad_ending_sent_ = true;
        return messages_in({msg_extended, 0}, After::bus_free);
    }
    if (config_.long_extended && !long_sent_) {
        long_sent_ = true;
        // The length byte claims 16, so the message is filled up to 2 + 16 = 18 bytes.
        std::vector<uint8_t> m = {msg_extended, 16, 0x01};
        m.resize(18, msg_nop);
        return messages_in(m, After::data_or_status);
    }
    if (config_.odd_message && !odd_sent_) {
        odd_sent_ = true;
        return messages_in({config_.odd_message}, After::data_or_status);
    }
    if (config_.sdtr_period && !sdtr_sent_) {
        sdtr_sent_ = sdtr_ours_ = true;
        return messages_in({msg_extended, 3, 0x01, config_.sdtr_period, config_.sdtr_offset}, After::data_or_status);
    }
    // Disconnecting needs both the target's setting and the permission bit of the initiator's
    // IDENTIFY.
    if (config_.disconnect && may_disconnect_) {
        reconnect_to_ = After::data_or_status;
        messages_in({msg_disconnect}, After::disconnect);
        return;
    }
    data_phase_or_status();
}

void ScsiTarget::data_phase_or_status() {
    Picoseconds delay = reply_.delay;
    // Cleared once taken, so that a second pass, as after the flips, does not wait again.
    reply_.delay = 0;
    if (status_override_) return wait_then(delay, (status_ = *status_override_, ScsiPhase::status));
    if (reply_.check) return wait_then(delay, (status_ = status_check, ScsiPhase::status));
    if (data_limit_ == 0 && config_.data_flips && !flips_sent_) {
        flips_sent_ = true;
        flips_left_ = config_.data_flips;
        return wait_then(delay, ScsiPhase::data_out);
    }
    if (data_limit_ == 0) {
        if (data_fault_) return wait_then(delay, (status_ = status_check, ScsiPhase::status));
        // finish() has the last word on a command without data; false turns GOOD into CHECK
        // CONDITION.
        status_ = reply_.finish && !reply_.finish() ? status_check : status_good;
        Picoseconds more = units_[lun_].target ? units_[lun_].target->take_status_delay() : 0;
        return wait_then(delay + more, ScsiPhase::status);
    }
    bool in = reply_.dir == PacketReply::Dir::in;
    if (in) {
        data_in_phases_++;
        // With a value of 4, the 4th and 8th DATA IN phases are marked; send() spoils the first
        // byte it moves.
        parity_pending_ = config_.parity_every && data_in_phases_ % config_.parity_every == 0;
    }
    wait_then(delay, in ? ScsiPhase::data_in : ScsiPhase::data_out);
}

bool ScsiTarget::refill() {
    uint64_t n = std::min(chunk_limit, data_limit_ - data_at_);
    // Cuts the chunk to whole blocks: with 2352-byte blocks the 65536 limit becomes 27 blocks,
    // 63504 bytes. A remainder of one block or less is taken as it is.
    if (reply_.block && n > reply_.block) n -= n % reply_.block;
    chunk_.resize(size_t(n));
    chunk_at_ = data_at_;
    if (!reply_.fill || !reply_.fill(data_at_, chunk_.data(), chunk_.size())) {
        chunk_.clear();
        return false;
    }
    return true;
}

void ScsiTarget::end_data(bool ok) {
    uint8_t status = status_good;
    if (!ok || data_fault_) status = status_check;
    else if (reply_.finish && !reply_.finish()) status = status_check;
    chunk_.clear();
    status_ = status;
    Picoseconds more = units_[lun_].target ? units_[lun_].target->take_status_delay() : 0;
    wait_then(more, ScsiPhase::status);
}

// One byte of a data phase the command has no data for, then the other direction.
void ScsiTarget::flip() {
    // With data_flips at 3 the phases are DATA OUT, DATA IN, DATA OUT, one byte each; then
    // data_phase_or_status() finds flips_sent_ set and goes to status.
    if (--flips_left_) enter(phase_ == ScsiPhase::data_in ? ScsiPhase::data_out : ScsiPhase::data_in);
    else data_phase_or_status();
}

size_t ScsiTarget::send(uint8_t* out, size_t n) {
    if (flips_left_ && req_ && phase_ == ScsiPhase::data_in && n) {
        out[0] = 0;
        flip();
        return 1;
    }
    size_t done = 0;
    while (done < n && req_ && phase_ == ScsiPhase::data_in) {
        // Reached when the byte with bad parity was also the last: that path leaves the loop
        // before the limit is tested, and the phase ends here on the next call.
        if (data_at_ >= data_limit_) {
            end_data(true);
            break;
        }
        if (chunk_.empty() || data_at_ < chunk_at_ || data_at_ >= chunk_at_ + chunk_.size()) {
            if (!refill()) {
                end_data(false);
                break;
            }
        }
        uint64_t stop = std::min<uint64_t>(chunk_at_ + chunk_.size(), data_limit_);
        bool may_leave = (config_.disconnect || vanishing_) && may_disconnect_ && !data_disconnected_ &&
                         data_limit_ > disconnect_point;
        // Stops the copy exactly at 4096, so the equality test below is met: a request for 8192
        // bytes returns 4096, and the rest follows after the reselection.
        if (may_leave && data_at_ < disconnect_point) stop = std::min(stop, disconnect_point);
        size_t k = size_t(std::min<uint64_t>(n - done, stop - data_at_));
        // The byte with bad parity ends the transfer, so that the initiator can raise ATN in time.
        bool bad = parity_pending_;
        if (bad) k = 1;
        memcpy(out + done, chunk_.data() + (data_at_ - chunk_at_), k);
        if (bad) {
            parity_pending_ = false;
            // ScsiBus clears its flag before it calls send(), so this one stands until the next
            // take.
            if (bus_) bus_->set_parity_error(true);
            done += k;
            data_at_ += k;
            break;
        }
        done += k;
        data_at_ += k;
        if (data_at_ >= data_limit_) {
            end_data(true);
            break;
        }
        if (may_leave && data_at_ == disconnect_point) {
            // Allows one such break per command. The saved position and resume_phase_ make the
            // reselection go straight back to DATA IN.
            data_disconnected_ = true;
            data_saved_ = data_at_;
            reconnect_to_ = After::resume;
            resume_phase_ = ScsiPhase::data_in;
            messages_in({msg_save_pointer, msg_disconnect}, After::disconnect);
            break;
        }
    }
    return done;
}

size_t ScsiTarget::receive(const uint8_t* data, size_t n) {
    if (!req_ || phase_ != ScsiPhase::data_out) return 0;
    if (flips_left_ && n) {
        flip();
        return 1;
    }
    // Bytes beyond the command's length are not taken, and the count returned tells the initiator
    // so.
    size_t k = size_t(std::min<uint64_t>(n, data_limit_ - data_at_));
    if (k && reply_.sink && !reply_.sink(data_at_, data, k)) {
        end_data(false);
        // The bytes count as transferred although the sink refused them; the failure shows in the
        // status.
        return k;
    }
    data_at_ += k;
    if (data_at_ >= data_limit_) end_data(true);
    return k;
}

// Forgets all that belongs to one command and cancels its events. phase_ and req_ are left to the
// caller, which goes on with release(), selected() or its own settings; the transfer agreements
// and the once-only flags also stay.
void ScsiTarget::clear_nexus() {
    if (wait_event_) timeline_.cancel(wait_event_), wait_event_ = 0;
    if (reselect_event_) timeline_.cancel(reselect_event_), reselect_event_ = 0;
    active_ = false;
    hung_ = stalled_ = vanishing_ = false;
    reply_ = PacketReply{};
    msg_in_.clear();
    msg_out_.clear();
    chunk_.clear();
    cdb_have_ = 0;
    data_at_ = data_saved_ = data_limit_ = 0;
    data_fault_ = parity_pending_ = false;
    identified_ = may_disconnect_ = tagged_ = false;
    flips_left_ = 0;
}

void ScsiTarget::reset_units() {
    for (Unit& u : units_) {
        if (!u.target) continue;
        u.target->reset();
        u.sense.clear();
    }
}

void ScsiTarget::bus_reset() {
    clear_nexus();
    reset_units();
    sync_period_ = sync_offset_ = width_ = 0;
    // Set directly instead of through release(), as ScsiBus::reset() has already dropped the
    // connection.
    phase_ = ScsiPhase::bus_free;
    req_ = false;
    if (config_.reselect_after_reset)
        reselect_event_ = timeline_.schedule(timeline_.now() + 10 * reconnect_time, [this] {
            reselect_event_ = 0;
            stray_reselect();
        });
}

} // namespace ruze
