/*
 * Moves disk words between chip RAM and the selected drive's circle, and passes the port lines to
 * and from the drives. A transfer is armed by two DSKLEN writes, begin() works out when its last
 * word passes the head, and one timeline event then moves the data in a single go and raises the
 * interrupt. While a transfer is active without an event it is waiting, and a control change tries
 * begin() again.
 */
#include "board/paula_disk.h"
#include <algorithm>

namespace ruze {

namespace {
constexpr uint16_t len_dma = 0x8000, len_write = 0x4000, len_words = 0x3fff;
constexpr uint16_t adk_wordsync = 0x0400;
constexpr uint16_t dma_master = 0x0200, dma_disk = 0x0010;
}

PaulaDisk::PaulaDisk(PaulaInterrupts& interrupts, Timeline& timeline, uint8_t* chip_ram, uint32_t chip_size)
    : interrupts_(interrupts), timeline_(timeline), chip_(chip_ram), chip_size_(chip_size) {}

// The event holds `this` and must not fire after destruction.
PaulaDisk::~PaulaDisk() {
    if (event_) timeline_.cancel(event_);
}

void PaulaDisk::set_drive(unsigned n, std::unique_ptr<FloppyDrive> drive) {
    if (n >= drives_.size()) return;
    drives_[n] = std::move(drive);
    // The callback holds `this`, so the drive must not report line changes after this object is
    // gone.
    if (drives_[n]) drives_[n]->on_lines_change = [this] { lines_changed(); };
    lines_changed();
}

FloppyDrive* PaulaDisk::selected() {
    // Select lines are active low. With several drives selected, the lowest number does the
    // transfer.
    for (unsigned n = 0; n < drives_.size(); n++)
        if (!(prb_ & (prb_sel0 << n)) && drives_[n]) return drives_[n].get();
    return nullptr;
}

void PaulaDisk::write_register(uint32_t reg, uint16_t value) {
    switch (reg) {
    case dskpth: pointer_ = (pointer_ & 0xffff) | uint32_t(value) << 16; return;
    case dskptl: pointer_ = (pointer_ & 0xffff0000) | (value & 0xfffe); return;
    case dsksync: sync_ = value; return;
    case dsklen: {
        // Compares with the previous write, so it must come before length_ is replaced. One write
        // with the DMA bit only arms; the second starts the transfer.
        bool twice = (value & len_dma) && (length_ & len_dma);
        length_ = value;
        if (!(value & len_dma)) {
            // Stopping drops the transfer without an interrupt, and two new writes are needed to
            // start again.
            if (event_) timeline_.cancel(event_);
            event_ = 0;
            active_ = false;
        } else if (twice && !active_) {
            active_ = true;
            begin();
        }
        return;
    }
    default: return;
    }
}

uint16_t PaulaDisk::read_dskbytr() const {
    return uint16_t((active_ ? 0x4000 : 0) | (length_ & len_write ? 0x2000 : 0));
}

void PaulaDisk::control_changed(uint16_t adkcon, uint16_t dmacon) {
    adkcon_ = adkcon;
    dmacon_ = dmacon;
    // Covers a begin() that found DMA off, no turning disk or no sync word.
    if (active_ && !event_) begin();
}

void PaulaDisk::begin() {
    if ((dmacon_ & (dma_master | dma_disk)) != (dma_master | dma_disk)) return;   // waits for DMACON
    FloppyDrive* d = selected();
    std::optional<Picoseconds> at = d ? d->transfer_start() : std::nullopt;
    // Without a turning disk no word ever arrives: the transfer waits until it is stopped.
    if (!at) return;
    // The side line is active low: a 0 picks head 1.
    unsigned head = prb_ & prb_side ? 0 : 1;
    size_t words = d->track_length() / 2;
    Picoseconds word = d->word_time();
    // The word under the head at the start: with 32 us words and a 200 ms rotation, a start at 450
    // ms is 50 ms into the turn, word 1562. The last modulo keeps rounding inside the track.
    size_t pos = size_t(*at % FloppyDrive::rotation / word) % words;
    size_t count = length_ & len_words;
    // A disk taken out mid-transfer moves no more data: the transfer waits until it is stopped.
    FloppyDisk* disk = d->disk();
    if (length_ & len_write) {
        event_ = timeline_.schedule(*at + count * word, [this, d, disk, head, pos, count] {
            if (d->disk() != disk) {
                event_ = 0;
                return;
            }
            std::vector<uint8_t> raw(2 * count);
            for (size_t i = 0; i < raw.size(); i++) raw[i] = chip_[chip_address(uint32_t(i))];
            // If another drive is selected by now, nothing is written, yet the transfer still ends
            // with its interrupt.
            if (d == selected()) d->write_circle(head, pos, raw);
            finish();
        });
        return;
    }
    // A copy of the track as it is now; the event carries it along.
    std::vector<uint8_t> c = d->circle(head);
    size_t skip = 0;
    if (adkcon_ & adk_wordsync) {
        while (skip < words && uint16_t(c[2 * ((pos + skip) % words)] << 8 | c[2 * ((pos + skip) % words) + 1]) != sync_) skip++;
        if (skip == words) return;   // no sync on this track
        skip++;                      // the transfer begins after the sync word
    }
    // With 6250 words, a start at 6000 and the sync at word 100, skip is 350, then 351, and the
    // data begins at word 101.
    size_t from = (pos + skip) % words;
    event_ = timeline_.schedule(*at + (skip + count) * word, [this, d, disk, c = std::move(c), from, words, count] {
        if (d->disk() != disk) {
            event_ = 0;
            return;
        }
        for (size_t i = 0; i < count; i++) {
            // A count above the track length goes round the circle again.
            size_t w = (from + i) % words;
            chip_[chip_address(uint32_t(2 * i))] = c[2 * w];
            chip_[chip_address(uint32_t(2 * i + 1))] = c[2 * w + 1];
        }
        if (on_chip_written) {
            // The pointer wraps at the end of chip RAM: at most two runs.
            uint32_t start = chip_address(0), length = uint32_t(std::min<size_t>(2 * count, chip_size_));
            // With 1000 bytes left before the end of chip RAM, a transfer of 3000 reports 1000
            // there and 2000 from address 0.
            uint32_t first = std::min(length, chip_size_ - start);
            if (first) on_chip_written(start, first);
            if (length > first) on_chip_written(0, length - first);
        }
        finish();
    });
}

void PaulaDisk::finish() {
    // The state is cleared first, so the transfer no longer reads as active when the interrupt is
    // requested.
    event_ = 0;
    active_ = false;
    interrupts_.request(int_dskblk);
}

void PaulaDisk::port_b_output(uint8_t value) {
    uint8_t old = prb_;
    prb_ = value;
    for (unsigned n = 0; n < drives_.size(); n++) {
        uint8_t sel = uint8_t(prb_sel0 << n);
        // The drive gets the motor line only on the falling edge of its select, low meaning on. To
        // change the motor, the guest must deselect the drive and select it again.
        if (drives_[n] && (old & sel) && !(value & sel)) drives_[n]->select_falling(!(value & prb_motor));
    }
    // Runs after the new select lines are stored and tested against the new value, so one write
    // can select a drive and step it.
    if ((old & prb_step) && !(value & prb_step))
        for (unsigned n = 0; n < drives_.size(); n++)
            if (drives_[n] && !(value & (prb_sel0 << n))) drives_[n]->step(value & prb_dir);
    lines_changed();
}

uint8_t PaulaDisk::port_a_lines() const {
    // The lines idle high and each selected drive can only pull them low, so the results of
    // several drives combine.
    uint8_t lines = pra_lines;
    for (unsigned n = 0; n < drives_.size(); n++) {
        const FloppyDrive* d = drives_[n].get();
        if (!d || (prb_ & (prb_sel0 << n))) continue;
        if (d->changed()) lines &= ~pra_change;
        if (d->write_protected()) lines &= ~pra_protect;
        if (d->track0()) lines &= ~pra_track0;
        if (d->ready()) lines &= ~pra_ready;
    }
    return lines;
}

void PaulaDisk::lines_changed() {
    if (on_lines) on_lines(port_a_lines());
}

} // namespace ruze
