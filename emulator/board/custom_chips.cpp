/*
 * Decodes the custom chip registers and passes each access to the interrupt, serial, audio, disk,
 * mouse or display object, keeping only DMACON and ADKCON itself. The beam position isn't stored
 * but derived from the timeline's time within the current frame. A self-renewing event at each
 * frame boundary closes the picture, steps the mouse and requests the vertical blank interrupt.
 * Copper moves that the display doesn't handle come back through write_register, so they act like
 * processor writes but without the access cost.
 */
#include "board/custom_chips.h"

namespace ruze {

namespace {
constexpr uint16_t open_bus_word = 0xffff;
constexpr unsigned clocks_per_line = 227;
}

CustomChips::CustomChips(const ChipIdentity& id, Timeline& timeline, PaulaInterrupts& interrupts,
                         PaulaSerial& serial, PaulaAudio& audio, uint64_t colorclock_hz, Picoseconds access_cost,
                         const uint8_t* chip_ram, uint32_t chip_size)
    : id_(id), timeline_(timeline), interrupts_(interrupts), serial_(serial), audio_(audio),
      colorclock_hz_(colorclock_hz), access_cost_(access_cost) {
    // Without chip RAM there is no display and display_ stays null, which is why its uses
    // elsewhere are guarded.
    if (!chip_ram || !chip_size) return;
    // Lisa answers 8 in DENISEID's low nibble, the ECS Denise 0xc; the original has no register.
    ChipDisplay::Chips kind = (id.deniseid & 0xf) == 0x8 ? ChipDisplay::Chips::aga
                              : (id.deniseid & 0xf) == 0xc ? ChipDisplay::Chips::ecs : ChipDisplay::Chips::ocs;
    if (id.deniseid == 0xffff) kind = ChipDisplay::Chips::ocs;
    display_ = std::make_unique<ChipDisplay>(kind, id.pal, chip_ram, chip_size);
    display_->other = [this](uint32_t reg, uint16_t value) { write_register(reg, value); };
}

CustomChips::~CustomChips() {
    if (frame_event_) timeline_.cancel(frame_event_);
}

void CustomChips::start_frames() {
    if (frame_event_ || !id_.frame_hz) return;
    Picoseconds frame = ps_per_second / id_.frame_hz;
    // Boundaries are whole multiples of the frame length, matching the modulo in the beam
    // functions. At 50 Hz a frame is 20 ms, so a start at 30 ms gives 40 ms, and one at exactly 40
    // ms gives 60.
    Picoseconds next = (timeline_.now() / frame + 1) * frame;
    frame_event_ = timeline_.schedule(next, [this] {
        // Cleared first, because start_frames returns early while an id is set and the chain of
        // frames would end.
        frame_event_ = 0;
        if (display_) {
            display_->end_frame();
            if (on_frame) on_frame();
        }
        mouse_.frame();
        interrupts_.request(int_vertb);
        start_frames();
    });
}

uint16_t CustomChips::beam_line() const {
    Picoseconds frame = ps_per_second / (id_.frame_hz ? id_.frame_hz : 50);
    Picoseconds into = timeline_.now() % frame;
    return uint16_t(ticks_at(into, colorclock_hz_) / clocks_per_line);
}

double CustomChips::frame_fraction() const {
    Picoseconds frame = ps_per_second / (id_.frame_hz ? id_.frame_hz : 50);
    return double(timeline_.now() % frame) / double(frame);
}

uint16_t CustomChips::beam_position() const {
    Picoseconds frame = ps_per_second / (id_.frame_hz ? id_.frame_hz : 50);
    uint64_t clocks = ticks_at(timeline_.now() % frame, colorclock_hz_);
    return uint16_t(((clocks / clocks_per_line) & 0xff) << 8 | (clocks % clocks_per_line) >> 1 << 1);
}

uint16_t CustomChips::read_register(uint32_t reg) {
    switch (reg & 0xffe) {
    case dmaconr: return uint16_t(dmacon_ & 0x07ff) | 0x2000;   // blitter idle, zero flag set
    case vposr: {
        uint16_t lof = !display_ || display_->long_frame() ? 0x8000 : 0;
        return uint16_t(lof | (id_.agnus_id & 0x7f) << 8 | ((beam_line() >> 8) & 0x7));
    }
    case vhposr: return beam_position();
    case joy0dat: return mouse_.joy0dat();
    case potgor: return mouse_.potgor();
    case serdatr: return serial_.read_serdatr();
    case intenar: return interrupts_.intenar() & 0x7fff;
    case intreqr: return interrupts_.intreqr() & 0x7fff;
    case deniseid: return id_.deniseid;
    case PaulaDisk::dskbytr: return disk_ ? disk_->read_dskbytr() : open_bus_word;
    default: return open_bus_word;
    }
}

void CustomChips::write_register(uint32_t reg, uint16_t value) {
    reg &= 0xffe;
    // DMACON is kept out of this shortcut because audio and disk must hear of it too; its own case
    // tells the display.
    if (display_ && reg != dmacon && ChipDisplay::is_picture_register(reg)) {
        display_->write(reg, value, frame_fraction());
        return;
    }
    switch (reg) {
    case serdat: serial_.write_serdat(value); return;
    case serper: serial_.write_serper(value); return;
    case dmacon:
        // Bit 15 chooses set or clear for the bits given as 1 and is never stored. The update
        // comes first, since the calls below pass on the resulting value.
        if (value & 0x8000) dmacon_ |= value & 0x7fff; else dmacon_ &= ~value;
        audio_.dma_changed(dmacon_);
        if (disk_) disk_->control_changed(adkcon_, dmacon_);
        if (display_) display_->write_dmacon(value, dmacon_, frame_fraction());
        return;
    case joytest: mouse_.joytest(value); return;
    case intena: interrupts_.write_intena(value); return;
    case intreq: interrupts_.write_intreq(value); return;
    case adkcon:
        if (value & 0x8000) adkcon_ |= value & 0x7fff; else adkcon_ &= ~value;
        serial_.set_transmit_break(adkcon_ & 0x0800);
        if (disk_) disk_->control_changed(adkcon_, dmacon_);
        return;
    case PaulaDisk::dskpth: case PaulaDisk::dskptl: case PaulaDisk::dsklen: case PaulaDisk::dsksync:
        if (disk_) disk_->write_register(reg, value);
        return;
    default:
        // Channels are 16 bytes apart: aud0lch + 0x14 is channel 1, word 2, provided aud0lch is a
        // multiple of 16.
        if (reg >= aud0lch && reg < aud3end) audio_.write(int((reg - aud0lch) >> 4), int((reg & 0xf) >> 1), value);
        return;
    }
}

uint32_t CustomChips::read(uint32_t offset, unsigned size) {
    if (access_cost_) timeline_.advance(access_cost_);
    if (size == 4) return uint32_t(read_register(offset)) << 16 | read_register(offset + 2);
    uint16_t w = read_register(offset);
    if (size == 2) return w;
    // Big-endian lanes: of the word 0x1234, the even address gives 0x12 and the odd one 0x34.
    return (offset & 1) ? (w & 0xff) : (w >> 8);
}

// The status words a driver polls: the serial port's, and the interrupt bits.
bool CustomChips::quiet(uint32_t offset, unsigned size) const {
    // A long read also takes in the next register, which need not be one of these.
    if (size > 2) return false;
    uint32_t reg = offset & 0xffe;
    return reg == serdatr || reg == intenar || reg == intreqr;
}

void CustomChips::write(uint32_t offset, unsigned size, uint32_t value) {
    if (access_cost_) timeline_.advance(access_cost_);
    if (size == 4) {
        write_register(offset, uint16_t(value >> 16));
        write_register(offset + 2, uint16_t(value));
    } else if (size == 2) {
        write_register(offset, uint16_t(value));
    } else {
        // A byte store drives the same byte on both halves of the data bus.
        uint8_t b = uint8_t(value);
        write_register(offset, uint16_t(b << 8 | b));
    }
}

} // namespace ruze
