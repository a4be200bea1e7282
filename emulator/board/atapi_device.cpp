/*
 * Runs the PACKET protocol as a state machine in which phase_ says what the data register carries,
 * status_ is what the host polls, and a single timeline event moves things on. A PACKET command
 * passes from start_packet through write_data, which gathers twelve bytes, to run_packet, which
 * hands them to the target. The target's answer stays in reply_ while next_chunk and chunk_done
 * alternate until its length has moved, and complete ends the command with an interrupt. Plain ATA
 * commands end in finish_ata, except IDENTIFY PACKET DEVICE and DEVICE RESET, which set their
 * final state themselves.
 */
#include "board/atapi_device.h"
#include <algorithm>

namespace ruze {

namespace {

constexpr Picoseconds microsecond = ps_per_second / 1'000'000;
constexpr Picoseconds command_time = 10 * microsecond;
constexpr Picoseconds chunk_time = 20 * microsecond;
constexpr Picoseconds reset_time = 2000 * microsecond;
constexpr uint8_t drdy = AtaDevice::drdy, dsc = AtaDevice::dsc, drq = AtaDevice::drq, bsy = AtaDevice::bsy,
                  err = AtaDevice::err, abrt = AtaDevice::abrt;

} // namespace

// Target, timeline and task file are held by reference and must outlive the device. The unit is
// cut to one bit because selected() compares it with one bit of the select register.
AtapiDevice::AtapiDevice(std::string name, const AtapiConfig& config, PacketTarget& target, Timeline& timeline,
                         AtaTaskFile& taskfile, unsigned unit)
    : name_(std::move(name)), config_(config), target_(target), timeline_(timeline), tf_(taskfile), unit_(unit & 1) {
    target_.reset();
}

// A scheduled callback holds this, so it must not outlive the object.
AtapiDevice::~AtapiDevice() { cancel_pending(); }

// nIEN or selection of the other unit hides a pending interrupt without dropping it; it shows
// again once the condition ends.
bool AtapiDevice::intrq() const { return irq_pending_ && !(tf_.control & AtaDevice::nien) && selected(); }

void AtapiDevice::set_irq(bool pending) {
    if (pending == irq_pending_) return;
    irq_pending_ = pending;
    if (on_intrq_change) on_intrq_change();
}

// DSC drops while the target is still seeking or, for a disk, formatting. Under BSY the status is
// returned as it is.
uint8_t AtapiDevice::status() const {
    if (!(status_ & bsy) && !target_.seek_complete()) return uint8_t(status_ & ~dsc);
    return status_;
}

// The status is sampled first, then the interrupt is acknowledged. status() alone leaves it
// pending.
uint8_t AtapiDevice::read_status() {
    uint8_t s = status();
    set_irq(false);
    return s;
}

// Scheduling replaces whatever event was outstanding. event_ is cleared before then() runs because
// then() may call after() again, which would otherwise cancel the event that is just firing.
void AtapiDevice::after(Picoseconds delay, std::function<void()> then) {
    cancel_pending();
    event_ = timeline_.schedule(timeline_.now() + delay, [this, then = std::move(then)] {
        event_ = 0;
        then();
    });
}

void AtapiDevice::cancel_pending() {
    if (event_) timeline_.cancel(event_);
    event_ = 0;
}

// The packet device's signature, which hosts tell it from a disk by.
void AtapiDevice::signature() {
    tf_.reg[AtaTaskFile::nsect] = 1;
    tf_.reg[AtaTaskFile::lbal] = 1;
    tf_.reg[AtaTaskFile::lbam] = 0x14;
    tf_.reg[AtaTaskFile::lbah] = 0xeb;
}

void AtapiDevice::finish_ata(uint8_t error_bits) {
    phase_ = Phase::none;
    error_ = error_bits;
    status_ = uint8_t(drdy | dsc | (error_bits ? err : 0));
    set_irq(true);
}

// Works on the edges of SRST: tf_.control already holds the new value and the old one is passed
// in.
void AtapiDevice::control_written(uint8_t old_value) {
    bool was = old_value & AtaDevice::srst, now = tf_.control & AtaDevice::srst;
    if (now && !was) {
        cancel_pending();
        in_reset_ = true;
        phase_ = Phase::none;
        status_ = bsy;
        set_irq(false);
    } else if (!now && was) {
        // BSY and in_reset_ last until reset_time after SRST falls. Raising SRST again in that
        // time cancels this event and starts over.
        after(reset_time, [this] {
            in_reset_ = false;
            error_ = 0x01;
            signature();
            status_ = drdy | dsc;
            target_.reset();
        });
    }
    // nIEN may have changed in the same write, which moves the interrupt line without changing
    // irq_pending_, so set_irq would not report it.
    if (on_intrq_change) on_intrq_change();
}

void AtapiDevice::command(uint8_t code) {
    if (in_reset_) return;
    // DEVICE RESET is taken whatever the drive is doing; anything else waits for BSY to drop.
    if ((status_ & bsy) && code != 0x08) return;
    // For a DEVICE RESET that breaks into a busy command, this drops that command's next step.
    cancel_pending();
    phase_ = Phase::none;
    set_irq(false);
    status_ = bsy;
    error_ = 0;
    auto later = [this](std::function<void()> f) { after(5 * microsecond, std::move(f)); };
    switch (code) {
    case 0xa1:   // IDENTIFY PACKET DEVICE
        after(command_time, [this] {
            std::vector<uint16_t> w = identify_words();
            buffer_.resize(512);
            for (unsigned i = 0; i < 256; i++) {
                // Stored low byte first. read_data puts the first byte of a pair in the upper
                // half, so word 0x8580 reaches its caller as 0x8085.
                buffer_[2 * i] = uint8_t(w[i]);
                buffer_[2 * i + 1] = uint8_t(w[i] >> 8);
            }
            pos_ = 0;
            phase_ = Phase::identify;
            status_ = drdy | dsc | drq;
            set_irq(true);
        });
        break;
    case 0xa0: start_packet(); break;
    case 0x08:   // DEVICE RESET: no interrupt
        after(reset_time / 4, [this] {
            phase_ = Phase::none;
            error_ = 0x01;
            signature();
            status_ = drdy | dsc;
            target_.reset();
        });
        break;
    case 0x90:   // EXECUTE DEVICE DIAGNOSTIC
        later([this] {
            signature();
            finish_ata(0);
            // Set after finish_ata, which overwrites error_. Passing the code 0x01 as its argument
            // would raise ERR in the status.
            error_ = 0x01;
        });
        break;
    case 0xec:   // IDENTIFY DEVICE: refused, with the signature that says why
        later([this] {
            signature();
            finish_ata(abrt);
        });
        break;
    case 0xef:   // SET FEATURES: PIO transfer modes only
        later([this] {
            uint8_t f = tf_.reg[AtaTaskFile::feature], v = tf_.reg[AtaTaskFile::nsect];
            // Feature 0x03 selects a transfer mode: 0x00, 0x01 and 0x08 to 0x0c pass, while 0x22,
            // a multiword DMA mode, is aborted. Other features are accepted without effect.
            bool ok = f != 0x03 || v <= 0x01 || (v >= 0x08 && v <= 0x0c);
            finish_ata(ok ? 0 : abrt);
        });
        break;
    case 0xe5:   // CHECK POWER MODE: active
        later([this] {
            tf_.reg[AtaTaskFile::nsect] = 0xff;
            finish_ata(0);
        });
        break;
    case 0xe0: case 0xe1: case 0xe6: case 0xe7: later([this] { finish_ata(0); }); break;
    default: later([this] { finish_ata(abrt); }); break;
    }
}

// These registers also held the host's byte-count limit, which is why start_packet saves it first.
// A count of 2048 (0x0800) gives 0x00 and 0x08.
void AtapiDevice::set_reason(uint8_t reason, uint32_t count) {
    tf_.reg[AtaTaskFile::nsect] = reason;
    tf_.reg[AtaTaskFile::lbam] = uint8_t(count);
    tf_.reg[AtaTaskFile::lbah] = uint8_t(count >> 8);
}

void AtapiDevice::start_packet() {
    // This drive moves data by PIO only.
    if (tf_.reg[AtaTaskFile::feature] & 0x01) return after(5 * microsecond, [this] { finish_ata(abrt); });
    limit_ = uint32_t(tf_.reg[AtaTaskFile::lbah]) << 8 | tf_.reg[AtaTaskFile::lbam];
    if (!limit_) limit_ = 0xfffe;
    Picoseconds wait = config_.drq_type == 2 ? 20 * microsecond : 50 * microsecond;
    after(wait, [this] {
        buffer_.assign(12, 0);
        pos_ = 0;
        phase_ = Phase::packet;
        tf_.reg[AtaTaskFile::nsect] = cod;
        status_ = drdy | dsc | drq;
        packet_wanted_at_ = timeline_.now();
        // Only DRQ type 1 interrupts here; with the other types the host has to poll for DRQ.
        if (config_.drq_type == 1) set_irq(true);
    });
}

void AtapiDevice::run_packet() {
    std::copy(buffer_.begin(), buffer_.end(), cdb_);
    packet_taken_at_ = timeline_.now();
    phase_ = Phase::none;
    status_ = bsy;
    reply_ = target_.command(cdb_);
    moved_ = 0;
    Picoseconds t = command_time + reply_.delay;
    // With a check condition or no data the command goes straight to the status phase. finish
    // still runs unless the check is already set, and its false result becomes one.
    if (reply_.check || reply_.dir == PacketReply::Dir::none || !reply_.length) {
        bool check = reply_.check;
        if (!check && reply_.finish) check = !reply_.finish();
        // Read after finish, which may have set the delay.
        t += target_.take_status_delay();
        return after(t, [this, check] { complete(check); });
    }
    after(t, [this] { next_chunk(); });
}

void AtapiDevice::next_chunk() {
    // Raises DRQ with a byte count of zero. As the buffer is empty, read_data returns 0xffff and
    // never reaches chunk_done, so this state holds until a new command or a reset.
    if (reply_.empty_chunk) {
        buffer_.clear();
        pos_ = 0;
        phase_ = Phase::data_in;
        set_reason(io, 0);
        status_ = drdy | dsc | drq;
        set_irq(true);
        return;
    }
    uint64_t left = reply_.length - moved_;
    uint32_t limit = reply_.chunk ? reply_.chunk : limit_;
    if (!reply_.chunk) {
        // Rounds the host's limit down to whole blocks: 0xfffe with 512-byte blocks becomes 127 *
        // 512 = 65024. A limit below one block is only made even, so a block may then span chunks.
        if (reply_.block && limit >= reply_.block) limit = limit / reply_.block * reply_.block;
        else limit &= ~1u;   // only the last chunk may be odd
        // A limit of 1 was rounded to 0, which would never move any data.
        if (!limit) limit = 2;
    }
    uint32_t n = uint32_t(std::min<uint64_t>(left, limit));
    buffer_.assign(n, 0);
    pos_ = 0;
    if (reply_.dir == PacketReply::Dir::in) {
        if (!reply_.fill(moved_, buffer_.data(), n)) return complete(true);
        phase_ = Phase::data_in;
        set_reason(io, n);
    } else {
        phase_ = Phase::data_out;
        set_reason(0, n);
    }
    status_ = drdy | dsc | drq;
    set_irq(true);
}

void AtapiDevice::chunk_done() {
    phase_ = Phase::none;
    status_ = bsy;
    // The sink gets the chunk's offset, so it must run before moved_ advances.
    if (reply_.dir == PacketReply::Dir::out && !reply_.sink(moved_, buffer_.data(), buffer_.size()))
        return after(chunk_time, [this] { complete(true); });
    moved_ += buffer_.size();
    if (moved_ < reply_.length) return after(chunk_time, [this] { next_chunk(); });
    // finish runs once, after the last byte, and before take_status_delay is read: a format sets
    // that delay from its finish.
    bool check = reply_.finish && !reply_.finish();
    after(chunk_time + target_.take_status_delay(), [this, check] { complete(check); });
}

void AtapiDevice::complete(bool check) {
    phase_ = Phase::none;
    reply_ = PacketReply{};
    tf_.reg[AtaTaskFile::nsect] = cod | io;
    // The sense key sits in the upper four bits of the error register, so key 5 reads as 0x50.
    error_ = check ? uint8_t(target_.sense_key() << 4) : 0;
    status_ = uint8_t(drdy | dsc | (check ? err : 0));
    set_irq(true);
}

uint16_t AtapiDevice::read_data() {
    if ((phase_ != Phase::data_in && phase_ != Phase::identify) || pos_ >= buffer_.size()) return 0xffff;
    // An odd last byte is padded with zero. pos_ may then end one past the size, which the
    // comparisons allow for.
    uint16_t v = uint16_t(buffer_[pos_] << 8 | (pos_ + 1 < buffer_.size() ? buffer_[pos_ + 1] : 0));
    pos_ += 2;
    if (pos_ < buffer_.size()) return v;
    if (phase_ == Phase::identify) {
        phase_ = Phase::none;
        status_ = drdy | dsc;
    } else {
        chunk_done();
    }
    return v;
}

void AtapiDevice::write_data(uint16_t value) {
    if ((phase_ != Phase::packet && phase_ != Phase::data_out) || pos_ >= buffer_.size()) return;
    // A word that comes too early does not advance pos_, so the packet still needs twelve bytes
    // and DRQ stays up.
    if (phase_ == Phase::packet && timeline_.now() - packet_wanted_at_ < config_.packet_settle) return;
    buffer_[pos_] = uint8_t(value >> 8);
    if (pos_ + 1 < buffer_.size()) buffer_[pos_ + 1] = uint8_t(value);
    pos_ += 2;
    if (pos_ < buffer_.size()) return;
    if (phase_ == Phase::packet) run_packet();
    else chunk_done();
}

std::vector<uint16_t> AtapiDevice::identify_words() const {
    std::vector<uint16_t> w(256, 0);
    // Packet protocol, the device type, removable medium, DRQ type, 12-byte packets.
    w[0] = uint16_t(0x8000 | (target_.device_type() & 0x1f) << 8 | 0x0080 | (config_.drq_type & 3) << 5);
    // A few drive families send their strings the other way round; hosts know them by the
    // model's first two characters.
    const std::string& m = config_.model;
    bool swapped = m.size() >= 2 && ((m[0] == 'N' && m[1] == 'E') || (m[0] == 'F' && m[1] == 'X') || (m[0] == 'P' && m[1] == 'i'));
    ata_put_string(w, 10, 10, config_.serial, swapped);
    ata_put_string(w, 23, 4, config_.firmware, swapped);
    ata_put_string(w, 27, 20, config_.model, swapped);
    w[49] = 0x0a00;                         // IORDY, LBA; no DMA
    w[51] = 0x0200;
    w[53] = 0x0002;                         // words 64-70 valid
    w[64] = 0x0003;                         // PIO modes 3 and 4
    w[65] = 120;
    w[66] = 120;
    w[67] = 240;
    w[68] = 120;
    w[71] = 100;                            // PACKET to bus release, ns
    w[72] = 100;
    w[80] = 0x001e;                         // ATA/ATAPI-1 to 4
    w[82] = 0x4014;                         // NOP, PACKET, removable media
    w[83] = 0x4000;
    w[84] = 0x4000;
    w[85] = 0x4014;
    w[87] = 0x4000;
    w[93] = uint16_t(unit_ ? 0x4b00 : 0x400b);
    // Must come last, as the checksum covers the words before it.
    ata_seal_identify(w);
    return w;
}

} // namespace ruze
