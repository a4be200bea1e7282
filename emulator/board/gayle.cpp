#include "board/gayle.h"

namespace ruze {

Gayle::Gayle(std::vector<uint8_t> cis) : cis_(std::move(cis)) {
    if (!cis_.empty()) status_ = status_card_present;
}

uint8_t Gayle::read_byte(uint32_t offset) {
    switch (offset >> 12) {
    case 0: return status_;
    case 1: return intreq_;
    case 2: return inten_;
    case 3: return config_;
    default: return 0xff;
    }
}

void Gayle::write_byte(uint32_t offset, uint8_t value) {
    switch (offset >> 12) {
    case 0:
        // The card-present bit follows the slot, not the write.
        status_ = uint8_t((value & ~status_card_present) | (cis_.empty() ? 0 : status_card_present));
        break;
    case 1:
        // Requests are acknowledged by writing 0 to them; a held line sets its bit again.
        intreq_ &= value;
        if (ide_line_) intreq_ |= irq_ide;
        break;
    case 2: inten_ = value; break;
    case 3: config_ = value; break;
    default: break;
    }
    update();
}

void Gayle::set_ide_irq(bool asserted) {
    ide_line_ = asserted;
    if (asserted) intreq_ |= irq_ide;
    update();
}

void Gayle::update() {
    bool asserted = (intreq_ & inten_ & irq_ide) && ide_line_;
    if (asserted != int_) {
        int_ = asserted;
        if (on_int2) on_int2(asserted);
    }
}

uint8_t Gayle::CardSpace::read_byte(uint32_t offset) {
    if (offset >= reset_offset) {
        gayle_.reset_ = false;   // the read that follows a reset ends it
        return 0xff;
    }
    // Attribute memory: the CIS on even addresses; odd ones and the rest float.
    if (offset & 1) return 0xff;
    uint32_t i = offset >> 1;
    if (i < gayle_.cis_.size()) return gayle_.cis_[i];
    return 0xff;
}

void Gayle::CardSpace::write_byte(uint32_t offset, uint8_t value) {
    if (offset >= reset_offset && value == 0) gayle_.reset_ = true;
}

} // namespace ruze
