/*
 * Serves the host's byte accesses through a per-board table of register offsets and copies DMA
 * data directly between the SCSI bus and RAM. Accesses either go on to the chip or change the
 * control, address, bank and running state kept here. The chip calls back for data through move()
 * and for its interrupt through update(). Until attach() has supplied the memory bus, move()
 * returns 0.
 */
#include "scsi/wd_boards.h"
#include <algorithm>
#include "board/physical_bus.h"
#include "scsi/scsi_target.h"

namespace ruze {

namespace {

constexpr uint32_t none = 0xffffffff;

// Only bits 3-7 of the sub-type count, so 0x31 is masked to 0x30 and gets the 27-bit reach.
uint32_t gvp_reach(uint16_t sub) {
    switch (sub & 0xf8) {
    case 0xb0: case 0xd0: case 0x70: return 0x01ffffff;
    case 0x30: case 0x40: return 0x07ffffff;
    default: return 0x00ffffff;
    }
}

} // namespace

WdScsiBoard::WdScsiBoard(WdBoardKind kind, const AutoConfigRom& rom, uint32_t address, Wd33c93::Part part,
                         uint16_t sub, Timeline& timeline)
    : ZorroBoard(rom, kind == WdBoardKind::a3000 ? a3000_base : address, kind == WdBoardKind::a3000 ? a3000_window : 0x10000),
      kind_(kind), sub_(sub), bus_(timeline), chip_(bus_, part) {
    switch (kind) {
    case WdBoardKind::a3000: l_ = {0x0a, 0x0c, 0x12, 0x3e, 0x1e, 0x41, 0x43, none, 0x04}; reach_ = 0xffffffff; break;
    case WdBoardKind::a2091: case WdBoardKind::a590:
        l_ = {0x42, 0x84, 0xe0, 0xe2, 0x40, 0x91, 0x93, none, 0x10};
        reach_ = 0x00ffffff;
        break;
    case WdBoardKind::gvp2: l_ = {0x40, 0x70, 0x76, 0x78, none, 0x61, 0x63, 0x68, 0x08}; reach_ = gvp_reach(sub); break;
    }
    chip_.on_irq = [this](bool) { update(); };
    chip_.dma = [this](ScsiBus& b, bool in, size_t max) { return move(b, in, max); };
}

void WdScsiBoard::attach(PhysicalBus& bus) {
    memory_ = &bus;
    bus.map_device(address(), size(), this, name());
}

std::string WdScsiBoard::name() const {
    switch (kind_) {
    case WdBoardKind::a3000: return "A3000 SCSI";
    case WdBoardKind::a2091: return "A2091 SCSI";
    case WdBoardKind::a590: return "A590 SCSI";
    case WdBoardKind::gvp2: return "GVP Series II SCSI";
    }
    return "WD33C93 board";
}

void WdScsiBoard::update() {
    bool on = chip_.interrupting() && (cntr_ & l_.inten);
    // Both the chip's callback and control register writes end here, so int2 is called only when
    // the combined level changes.
    if (on == line_) return;
    line_ = on;
    if (int2) int2(on);
}

uint32_t WdScsiBoard::dma_address() const {
    if (kind_ != WdBoardKind::gvp2) return acr_ & reach_;
    // Bank bits 6-8 shifted by 18 land on address bits 24-26: bank 0x40 adds 0x01000000. The top
    // byte of acr_ is dropped first so that it cannot mix with them.
    return ((acr_ & 0x00ffffff) | (uint32_t(bank_ & 0x1c0) << 18)) & reach_;
}

size_t WdScsiBoard::move(ScsiBus& b, bool in, size_t max) {
    if (!running_ || !memory_) return 0;
    uint32_t avail = 0;
    uint8_t* p = memory_->ram_pointer(dma_address(), avail);
    if (!p || !avail) return 0;
    // The transfer is clipped to the RAM available at this address, and acr_ then advances only by
    // what the bus really moved, so the next call continues from there.
    size_t n = std::min<size_t>(max, avail);
    size_t moved = in ? b.take(p, n) : b.give(p, n);
    acr_ += uint32_t(moved);
    dma_bytes_ += moved;
    return moved;
}

uint8_t WdScsiBoard::read_byte(uint32_t offset) {
    if (offset == l_.sasr) return chip_.read_asr();
    if (offset == l_.scmd) return chip_.read_scmd();
    uint8_t chip_int = chip_.interrupting() ? 1 : 0;
    // The none test is needed because none + 1 wraps to 0, which would make offset 0 match. The
    // status shows the chip's interrupt even while the control register masks it.
    if (l_.istr != none && offset == l_.istr + 1) return uint8_t((chip_int ? 0xd0 : 0) | 0x01);
    if (l_.istr != none && offset == l_.istr) return 0;
    if (offset == l_.cntr + 1) return kind_ == WdBoardKind::gvp2 ? uint8_t(cntr_ & 0xfc) | (chip_int ? 0x02 : 0) : cntr_;
    if (offset == l_.cntr) return 0;
    if (offset >= l_.acr && offset < l_.acr + 4) return uint8_t(acr_ >> (8 * (3 - (offset - l_.acr))));
    if (kind_ == WdBoardKind::gvp2) {
        if (offset == 0x8000) return uint8_t(sub_ >> 8);
        if (offset == 0x8001) return uint8_t(sub_);
        if (offset == l_.bank) return uint8_t(bank_ >> 8);
        if (offset == l_.bank + 1) return uint8_t(bank_);
    }
    return 0xff;
}

void WdScsiBoard::write_byte(uint32_t offset, uint8_t value) {
    if (offset == l_.sasr) return chip_.write_sasr(value);
    if (offset == l_.scmd) return chip_.write_scmd(value);
    if (offset == l_.cntr + 1) {
        cntr_ = value;
        return update();
    }
    if (offset >= l_.acr && offset < l_.acr + 4) {
        unsigned shift = 8 * (3 - (offset - l_.acr));
        // The lowest offset holds the high byte: a write to acr + 1 has shift 16 and replaces bits
        // 16-23 only.
        acr_ = (acr_ & ~(0xffu << shift)) | uint32_t(value) << shift;
        return;
    }
    if (offset == l_.st_dma) {
        // Set before the chip is told, since its pump may call move() at once and would get 0.
        running_ = true;
        return chip_.dma_started();
    }
    if (offset == l_.sp_dma) {
        running_ = false;
        return;
    }
    if (kind_ == WdBoardKind::gvp2 && offset == l_.bank) bank_ = uint16_t((bank_ & 0x00ff) | value << 8);
    if (kind_ == WdBoardKind::gvp2 && offset == l_.bank + 1) bank_ = uint16_t((bank_ & 0xff00) | value);
}

} // namespace ruze
