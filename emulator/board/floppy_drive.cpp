/*
 * Models a drive's motor, head position and disk, and turns the disk's sectors into the raw MFM
 * circle a controller reads, and back. select_falling() and step() record the timeline moments
 * when the motor is at speed and the head has settled; ready() and transfer_start() compare
 * against them. circle() builds a track on demand, and write_circle() overlays raw data, storing
 * decoded sectors on the disk and keeping the raw track only when some did not decode.
 */
#include "board/floppy_drive.h"

namespace ruze {

namespace {
constexpr Picoseconds ms = ps_per_second / 1000;
// One revolution at 2 microsecond cells (PAL), and twice that at high density.
constexpr size_t dd_track_bytes = 12668;
}

FloppyDrive::FloppyDrive(FloppyKind kind, Timeline& timeline) : kind_(kind), timeline_(timeline) {}

FloppyDrive::~FloppyDrive() {
    // The scheduled callback holds this pointer, so it must not outlive the drive.
    if (spin_event_) timeline_.cancel(spin_event_);
}

uint32_t FloppyDrive::identification() const {
    switch (kind_) {
    case FloppyKind::dd35: return 0xffffffff;
    case FloppyKind::hd35: return 0x55555555;
    case FloppyKind::dd525: return 0xaaaaaaaa;
    case FloppyKind::none: break;
    }
    return 0;
}

// The motor line is sampled only when the drive is selected. Selecting with the motor already
// running changes nothing.
void FloppyDrive::select_falling(bool motor_line_active) {
    bool was = motor_;
    motor_ = motor_line_active;
    if (motor_ && !was) {
        speed_at_ = timeline_.now() + spin_up;
        // Switching the motor off leaves a pending event alone, so a quick off and on must drop
        // the old one here.
        if (spin_event_) timeline_.cancel(spin_event_);
        spin_event_ = timeline_.schedule(speed_at_, [this] {
            spin_event_ = 0;
            if (on_lines_change) on_lines_change();
        });
    } else if (!motor_ && was) {
        // Switching the motor off restarts the identification bits.
        id_count_ = 0;
        id_bit_ = false;
    } else if (!motor_) {
        // Each further select with the motor off shows the next identification bit, highest first
        // and repeating after 32: 0x55555555 gives 0, 1, 0, 1.
        id_bit_ = (identification() >> (31 - id_count_ % 32)) & 1;
        id_count_++;
    }
}

bool FloppyDrive::ready() const {
    if (!motor_) return id_bit_;
    return disk_ && timeline_.now() >= speed_at_;
}

void FloppyDrive::step(bool outward) {
    unsigned last = floppy_geometry(kind_).cylinders - 1;
    if (outward && cylinder_ > 0) cylinder_--;
    else if (!outward && cylinder_ < last) cylinder_++;
    // Settling restarts on every step pulse, even one that cannot move the head because it is at
    // an end stop.
    settled_at_ = timeline_.now() + (kind_ == FloppyKind::dd525 ? 30 : 18) * ms;
    // The disk-change state set by eject() clears on a step with a disk in; insert() alone does
    // not clear it.
    if (disk_) changed_ = false;
}

void FloppyDrive::insert(std::unique_ptr<FloppyDisk> disk) {
    disk_ = std::move(disk);
    faults_.clear();
    written_.clear();
    if (on_lines_change) on_lines_change();
}

void FloppyDrive::unplug() {
    // Set before eject(), so that its callback already sees no drive.
    kind_ = FloppyKind::none;
    eject();
}

void FloppyDrive::eject() {
    disk_.reset();
    faults_.clear();
    written_.clear();
    changed_ = true;
    if (on_lines_change) on_lines_change();
}

// The latest of now, motor at speed and head settled; nothing when no transfer could begin.
std::optional<Picoseconds> FloppyDrive::transfer_start() const {
    if (!disk_ || !motor_) return std::nullopt;
    Picoseconds at = timeline_.now();
    if (at < speed_at_) at = speed_at_;
    if (at < settled_at_) at = settled_at_;
    return at;
}

size_t FloppyDrive::track_length() const {
    return dd_track_bytes * (kind_ == FloppyKind::hd35 ? 2 : 1);
}

std::vector<uint8_t> FloppyDrive::circle(unsigned head) {
    unsigned track = cylinder_ * 2 + (head & 1);
    // A raw track kept by write_circle() takes precedence over the disk's sectors, which lack what
    // did not decode.
    if (auto w = written_.find(track); w != written_.end()) return w->second;
    if (!disk_) return std::vector<uint8_t>(track_length(), 0xaa);
    std::vector<uint8_t> sectors(size_t(disk_->sectors()) * floppy_sector_bytes);
    // A host read error leaves the track unformatted: no sync the controller could find.
    if (!disk_->read_track(track, sectors.data())) return std::vector<uint8_t>(track_length(), 0xaa);
    auto f = faults_.find(track);
    return mfm_encode_track(disk_->layout(), track, disk_->sectors(), sectors.data(), track_length(),
                            f == faults_.end() ? TrackFault::none : f->second);
}

void FloppyDrive::write_circle(unsigned head, size_t at, const std::vector<uint8_t>& raw) {
    if (!disk_ || disk_->write_protected()) return;
    unsigned track = cylinder_ * 2 + (head & 1);
    std::vector<uint8_t> c = circle(head);
    // The position counts 16-bit words and wraps round the circle: at 6333 on a 12668-byte track,
    // the third byte lands at offset 0.
    for (size_t i = 0; i < raw.size(); i++) c[(2 * at + i) % c.size()] = raw[i];
    faults_.erase(track);
    std::vector<uint8_t> sectors(size_t(disk_->sectors()) * floppy_sector_bytes);
    uint32_t found = mfm_decode_track(disk_->layout(), track, disk_->sectors(), c, sectors.data());
    for (unsigned s = 0; s < disk_->sectors(); s++)
        if (found >> s & 1) disk_->write_sector(track, s, sectors.data() + size_t(s) * floppy_sector_bytes);
    // One bit per sector, so 11 sectors need 0x7ff. When all decoded, the disk holds everything
    // and circle() can encode the track afresh.
    if (found == (1u << disk_->sectors()) - 1) written_.erase(track);
    else written_[track] = std::move(c);
}

} // namespace ruze
