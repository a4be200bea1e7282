/*
 * Models the gate array's four byte registers and the card slot's memory windows. Address bits 12
 * and up pick a register, an interrupt line going active latches its request bit, and each line
 * change or register write ends in update(), which works out INT2. CardSpace shares the CIS, the
 * network card and the reset flag with Gayle: a reset begun by a write there shuts the card's I/O
 * ports until a read of the reset area ends it.
 */
#include "board/gayle.h"

namespace ruze {

Gayle::Gayle(std::vector<uint8_t> cis, const PcmciaNetConfig* net_card) : cis_(std::move(cis)) {
    if (net_card) {
        net_card_ = std::make_unique<PcmciaNetCard>(*net_card);
        cis_ = net_card_->cis();
        net_card_->chip().on_irq = [this](bool on) { set_card_irq(on); };
    }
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
        // Writing 0x7f drops the IDE request (0x80), but it returns at once while ide_line_ is
        // still true.
        if (ide_line_) intreq_ |= irq_ide;
        if (card_line_) intreq_ |= irq_card;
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

void Gayle::set_card_irq(bool asserted) {
    card_line_ = asserted;
    if (asserted) intreq_ |= irq_card;
    update();
}

void Gayle::update() {
    // A latched request alone does not hold INT2: its line must still be active and its enable bit
    // set.
    bool asserted = ((intreq_ & inten_ & irq_ide) && ide_line_) || ((intreq_ & inten_ & irq_card) && card_line_);
    if (asserted != int_) {
        int_ = asserted;
        if (on_int2) on_int2(asserted);
    }
}

uint32_t Gayle::CardSpace::read(uint32_t offset, unsigned size) {
    if (offset >= io_offset && offset < io_end) {
        PcmciaNetCard* card = gayle_.net_card();
        // I/O accesses reach the card in their full width; without a card, or during reset, they
        // read as all ones.
        if (card && !gayle_.reset_) return card->io_read(offset - io_offset, size);
        return size == 4 ? 0xffffffffu : size == 2 ? 0xffffu : 0xffu;
    }
    return ByteDevice::read(offset, size);
}

void Gayle::CardSpace::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= io_offset && offset < io_end) {
        PcmciaNetCard* card = gayle_.net_card();
        if (card && !gayle_.reset_) card->io_write(offset - io_offset, size, value);
        return;
    }
    ByteDevice::write(offset, size, value);
}

uint8_t Gayle::CardSpace::read_byte(uint32_t offset) {
    if (offset >= reset_offset) {
        gayle_.reset_ = false;   // the read that follows a reset ends it
        return 0xff;
    }
    // Attribute memory: the CIS on even addresses; odd ones and the rest float.
    if (offset & 1) return 0xff;
    uint32_t i = offset >> 1;
    // Offset 6 reads cis_[3]; past the last tuple the bus floats.
    if (i < gayle_.cis_.size()) return gayle_.cis_[i];
    return 0xff;
}

void Gayle::CardSpace::write_byte(uint32_t offset, uint8_t value) {
    if (offset >= reset_offset) {
        if (value != 0) return;
        gayle_.reset_ = true;
        if (gayle_.net_card_) gayle_.net_card_->reset();
    } else if (offset < io_offset && gayle_.net_card_) {
        gayle_.net_card_->write_attribute(offset, value);
    }
}

} // namespace ruze
