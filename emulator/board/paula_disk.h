// Paula's disk controller and the four drive positions on the CIA lines. A transfer is one
// run of DMA between chip RAM and the selected drive's track: armed by two DSKLEN writes
// with the enable bit, with DMACON's master and disk bits set, it waits for the sync word
// when ADKCON asks for word sync, moves a word per MFM word time and ends with DSKBLK.
// Precompensation is accepted and has no effect.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include "board/floppy_drive.h"
#include "board/paula_interrupts.h"
#include "timeline/timeline.h"

namespace ruze {

class PaulaDisk {
public:
    enum Reg : uint32_t { dskpth = 0x020, dskptl = 0x022, dsklen = 0x024, dskbytr = 0x01a, dsksync = 0x07e };
    // CIA-B port B outputs and CIA-A port A inputs, all active low.
    enum : uint8_t {
        prb_step = 0x01, prb_dir = 0x02, prb_side = 0x04, prb_sel0 = 0x08, prb_motor = 0x80,
        pra_change = 0x04, pra_protect = 0x08, pra_track0 = 0x10, pra_ready = 0x20,
        pra_lines = 0x3c,
    };

    PaulaDisk(PaulaInterrupts& interrupts, Timeline& timeline, uint8_t* chip_ram, uint32_t chip_size);
    ~PaulaDisk();

    void set_drive(unsigned n, std::unique_ptr<FloppyDrive> drive);
    FloppyDrive* drive(unsigned n) { return n < drives_.size() ? drives_[n].get() : nullptr; }

    // The custom-chip side.
    void write_register(uint32_t reg, uint16_t value);
    uint16_t read_dskbytr() const;
    void control_changed(uint16_t adkcon, uint16_t dmacon);

    // The CIA side: port B as CIA B drives it, port A's input lines.
    void port_b_output(uint8_t value);
    uint8_t port_a_lines() const;
    std::function<void(uint8_t lines)> on_lines;
    void lines_changed();
    // A read stored into chip RAM at these bus addresses (the processor's decoded code there goes).
    std::function<void(uint32_t address, uint32_t length)> on_chip_written;

    bool busy() const { return active_; }

private:
    void begin();
    void finish();
    FloppyDrive* selected();
    uint32_t chip_address(uint32_t offset) const { return ((pointer_ & 0x1ffffe) + offset) % chip_size_; }

    PaulaInterrupts& interrupts_;
    Timeline& timeline_;
    uint8_t* chip_;
    uint32_t chip_size_;
    std::array<std::unique_ptr<FloppyDrive>, 4> drives_;
    uint8_t prb_ = 0xff;
    uint32_t pointer_ = 0;
    uint16_t length_ = 0, sync_ = 0x4489, adkcon_ = 0, dmacon_ = 0;
    bool active_ = false;    // armed; `event_` set once the transfer is under way
    Timeline::EventId event_ = 0;
};

} // namespace ruze
