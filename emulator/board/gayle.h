// Gayle, the A600/A1200 gate array: the PCMCIA slot's status, interrupt request, interrupt
// enable and configuration registers (0xda8000..0xdab000), the card reset at 0xa40000 and
// the card's attribute memory at 0xa00000 (its CIS on even addresses). Interrupts it passes
// on (the IDE line and the card's) reach Paula through INT2.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include "board/device.h"
#include "board/pcmcia_net.h"

namespace ruze {

class Gayle final : public ByteDevice {
public:
    static constexpr uint32_t regs_base = 0xda8000, regs_window = 0x4000;
    enum : uint8_t { status_card_present = 0x40, irq_ide = 0x80, irq_card = 0x04 };

    // `cis`: the inserted card's tuples (code, link, data...), empty for an empty slot; or a
    // network card, whose own CIS it is.
    explicit Gayle(std::vector<uint8_t> cis = {}, const PcmciaNetConfig* net_card = nullptr);

    PcmciaNetCard* net_card() { return net_card_.get(); }

    uint8_t read_byte(uint32_t offset) override;
    void write_byte(uint32_t offset, uint8_t value) override;

    // Interrupt sources behind Gayle (the IDE drive).
    void set_ide_irq(bool asserted);
    std::function<void(bool asserted)> on_int2;

    uint8_t config() const { return config_; }
    bool card_in_reset() const { return reset_; }

    // The slot's memory windows, a device of their own on the bus.
    // Attribute memory from 0xa00000, the card's I/O ports from 0xa20000 (see pcmcia_net.h).
    class CardSpace final : public ByteDevice {
    public:
        static constexpr uint32_t base = 0xa00000, window = 0x50000, reset_offset = 0x40000,
                                  io_offset = 0x20000, io_end = 0x30000;
        explicit CardSpace(Gayle& gayle) : gayle_(gayle) {}
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;
        uint8_t read_byte(uint32_t offset) override;
        void write_byte(uint32_t offset, uint8_t value) override;
    private:
        Gayle& gayle_;
    };
    CardSpace& card_space() { return card_space_; }

private:
    void update();
    void set_card_irq(bool asserted);
    std::vector<uint8_t> cis_;
    std::unique_ptr<PcmciaNetCard> net_card_;
    uint8_t status_ = 0, intreq_ = 0, inten_ = 0, config_ = 0;
    bool ide_line_ = false, card_line_ = false, int_ = false, reset_ = false;
    CardSpace card_space_{*this};
};

} // namespace ruze
