// One floppy drive on the Amiga's drive lines: its identification shift register, the
// motor latched when its select line falls, the head stepping over the cylinders, the
// disk-change latch, and the disk turning under the head as a circle of MFM words.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include "board/mfm_track.h"
#include "timeline/timeline.h"
#include "backend/floppy_disk.h"

namespace ruze {

class FloppyDrive {
public:
    static constexpr Picoseconds rotation = ps_per_second / 5;          // 300 rpm
    static constexpr Picoseconds spin_up = ps_per_second * 3 / 10;
    FloppyDrive(FloppyKind kind, Timeline& timeline);
    ~FloppyDrive();

    FloppyKind kind() const { return kind_; }
    uint32_t identification() const;

    // The drive lines: the select line falling with the motor line as it is, a step pulse.
    void select_falling(bool motor_line_active);
    void step(bool outward);
    // Inputs as the drive drives them (true = active).
    bool ready() const;
    bool track0() const { return cylinder_ == 0; }
    bool write_protected() const { return disk_ && disk_->write_protected(); }
    bool changed() const { return changed_; }
    unsigned cylinder() const { return cylinder_; }
    bool motor() const { return motor_; }

    void insert(std::unique_ptr<FloppyDisk> disk);
    void eject();
    // Taken off the cable: the disk goes and the identification reads as no drive.
    void unplug();
    FloppyDisk* disk() { return disk_.get(); }
    // Until the track is written, reads of it meet this damage.
    void set_fault(unsigned track, TrackFault fault) { faults_[track] = fault; }

    // When a transfer can begin: the disk in, the motor at speed and the head settled.
    std::optional<Picoseconds> transfer_start() const;
    // One revolution in bytes, and the time one word passes the head.
    size_t track_length() const;
    Picoseconds word_time() const { return rotation / (track_length() / 2); }
    // The circle under head `head` of the current cylinder; a write lays `raw` on it from
    // word `at` on and puts every sector it now holds intact into the image.
    std::vector<uint8_t> circle(unsigned head);
    void write_circle(unsigned head, size_t at, const std::vector<uint8_t>& raw);

    // A line changed without a write of the port (the motor reached its speed).
    std::function<void()> on_lines_change;

private:
    FloppyKind kind_;
    Timeline& timeline_;
    unsigned cylinder_ = 0;
    bool motor_ = false;
    Picoseconds speed_at_ = 0;
    Picoseconds settled_at_ = 0;
    unsigned id_count_ = 0;
    bool id_bit_ = false;
    bool changed_ = true;   // the latch is set at power-on
    Timeline::EventId spin_event_ = 0;
    std::unique_ptr<FloppyDisk> disk_;
    std::map<unsigned, TrackFault> faults_;
    // Circles left as written where they no longer decode whole.
    std::map<unsigned, std::vector<uint8_t>> written_;
};

} // namespace ruze
