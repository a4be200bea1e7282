// An NE2000-type Ethernet card for the PCMCIA slot: its card information structure, the
// configuration-option register in attribute memory, and the chip behind its I/O ports
// 0x300-0x31f (register N at +N, the data port at +0x10, the reset port at +0x1f), live
// once the host has written the configuration index to the register.
//
// The I/O window: port P is the byte at physical 0xa20000 + P; a word access at an even
// port carries byte P on D15-D8 and P + 1 on D7-D0, and on the data port two chip bytes.
#pragma once
#include <cstdint>
#include <vector>
#include "board/dp8390.h"

namespace ruze {

struct PcmciaNetConfig {
    enum class Kind { ne2000, ne1000 } kind = Kind::ne2000;
    // A CIS that is not a network card's, one whose configuration base lies past attribute
    // memory, one whose configuration-table entry is cut short.
    enum class Cis { network, other_function, base_past_end, short_entry } cis = Cis::network;
    bool ctron = false;   // a PROM without the NE type mark (its own bytes 0-2 are 00 00 1d)
    NetChipSettings net{};
};

class PcmciaNetCard {
public:
    static constexpr uint32_t io_window = 0x20000, io_base = 0x300, config_index = 0x01,
                              config_base = 0x3f8, attribute_size = 0x20000;
    explicit PcmciaNetCard(const PcmciaNetConfig& config);

    const std::vector<uint8_t>& cis() const { return cis_; }
    // A write to attribute memory (byte offset): the configuration register takes it.
    void write_attribute(uint32_t offset, uint8_t value);
    uint32_t io_read(uint32_t port, unsigned size);
    void io_write(uint32_t port, unsigned size, uint32_t value);
    // The slot's reset: the card forgets its configuration and its chip resets.
    void reset();
    bool configured() const { return (cor_ & 0x3f) == config_index; }
    Dp8390& chip() { return chip_; }

private:
    uint8_t read8(uint32_t p);
    void write8(uint32_t p, uint8_t v);
    Dp8390 chip_;
    std::vector<uint8_t> cis_;
    uint8_t cor_ = 0;
};

NetChipLayout pcmcia_net_layout(const PcmciaNetConfig& config);

} // namespace ruze
