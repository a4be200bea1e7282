// The custom-chip register file at 0xdff000: Agnus/Alice (DMA control, beam position and
// its identification, the vertical blank), Denise/Lisa's identification, and Paula's
// interrupt, serial, audio and disk registers, which this window hands to those units.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "board/amiga_keyboard.h"
#include "board/chip_display.h"
#include "board/device.h"
#include "board/paula_disk.h"
#include "board/paula_audio.h"
#include "board/paula_interrupts.h"
#include "board/paula_serial.h"
#include "timeline/timeline.h"

namespace ruze {

struct ChipIdentity {
    uint8_t agnus_id = 0x22;      // VPOSR bits 8-14
    uint16_t deniseid = 0x00f8;   // 0xffff: no such register (open bus)
    bool pal = true;
    unsigned frame_hz = 50;
};

class CustomChips final : public Device {
public:
    static constexpr uint32_t base = 0xdff000, window = 0x1000;
    enum Reg : uint32_t {
        dmaconr = 0x002, vposr = 0x004, vhposr = 0x006, joy0dat = 0x00a, potgor = 0x016,
        serdatr = 0x018, joytest = 0x036, intenar = 0x01c,
        intreqr = 0x01e, serdat = 0x030, serper = 0x032, deniseid = 0x07c, dmacon = 0x096,
        intena = 0x09a, intreq = 0x09c, adkcon = 0x09e, aud0lch = 0x0a0, aud3end = 0x0e0,
    };

    CustomChips(const ChipIdentity& id, Timeline& timeline, PaulaInterrupts& interrupts,
                PaulaSerial& serial, PaulaAudio& audio, uint64_t colorclock_hz, Picoseconds access_cost = 0,
                const uint8_t* chip_ram = nullptr, uint32_t chip_size = 0);
    ~CustomChips() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    bool quiet(uint32_t offset, unsigned size) const override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    uint16_t read_register(uint32_t reg);
    void write_register(uint32_t reg, uint16_t value);

    uint16_t dma_control() const { return dmacon_; }
    // Begins the vertical blank interrupts at the frame rate.
    void start_frames();
    // Paula's disk registers, when the machine has the controller.
    void set_disk(PaulaDisk* disk) { disk_ = disk; }
    // The mouse in port 1: its counters move at every frame.
    AmigaMouse& mouse() { return mouse_; }
    // The picture side (none without Chip RAM), and what runs as each frame is complete.
    ChipDisplay* display() { return display_.get(); }
    std::function<void()> on_frame;

private:
    uint16_t beam_line() const;
    uint16_t beam_position() const;
    double frame_fraction() const;

    ChipIdentity id_;
    Timeline& timeline_;
    PaulaInterrupts& interrupts_;
    PaulaSerial& serial_;
    PaulaAudio& audio_;
    uint64_t colorclock_hz_;
    Picoseconds access_cost_;     // emulated time each access takes (0: none)
    uint16_t adkcon_ = 0;
    uint16_t dmacon_ = 0;
    Timeline::EventId frame_event_ = 0;
    AmigaMouse mouse_;
    PaulaDisk* disk_ = nullptr;
    std::unique_ptr<ChipDisplay> display_;
};

} // namespace ruze
