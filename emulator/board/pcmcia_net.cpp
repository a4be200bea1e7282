/*
 * Presents the card to the host as a tuple list, one configuration register and a window of 32 I/O
 * ports. Until the configuration index is written, port reads give all ones and writes are
 * dropped. After that, accesses are cut into bytes or 16-bit data-port transfers and passed to the
 * network chip, which holds the rest of the state.
 */
#include "board/pcmcia_net.h"
#include <string>

namespace ruze {

namespace {

constexpr uint32_t data_port = 0x10, reset_port = 0x1f, port_count = 0x20;

std::vector<uint8_t> card_cis(PcmciaNetConfig::Cis kind) {
    using C = PcmciaNetConfig::Cis;
    // Each tuple is a code, the length of its body, then the body; 0xff ends the list. A changed
    // body needs its length byte changed too.
    std::vector<uint8_t> cis = {0x01, 0x03, 0x00, 0x00, 0xff};                  // device: none
    cis.insert(cis.end(), {0x21, 0x02, uint8_t(kind == C::other_function ? 0x04 : 0x06), 0x00});  // FUNCID
    if (kind == C::short_entry) cis.insert(cis.end(), {0x1b, 0x00});
    else cis.insert(cis.end(), {0x1b, 0x03, uint8_t(0xc0 | PcmciaNetCard::config_index), 0x01, 0x00});
    // CONFIG: the register base, little-endian, in 2 bytes (or 4, to reach past the memory).
    constexpr uint32_t base = PcmciaNetCard::config_base;
    // The first body byte gives the width of the base: 0x03 means four bytes, here f8 03 02 00, or
    // 0x203f8, beyond the 0x20000 bytes of attribute memory.
    if (kind == C::base_past_end) cis.insert(cis.end(), {0x1a, 0x07, 0x03, 0x01, 0xf8, 0x03, 0x02, 0x00, 0x03});
    else cis.insert(cis.end(), {0x1a, 0x05, 0x01, 0x01, uint8_t(base), uint8_t(base >> 8), 0x03});
    cis.push_back(0xff);
    return cis;
}

} // namespace

NetChipLayout pcmcia_net_layout(const PcmciaNetConfig& c) {
    NetChipLayout l;
    if (c.kind == PcmciaNetConfig::Kind::ne1000) {
        l.first_page = 0x20;
        l.end_page = 0x40;
        l.prom = NetChipLayout::Prom::single;
    }
    l.type_mark = !c.ctron;
    return l;
}

PcmciaNetCard::PcmciaNetCard(const PcmciaNetConfig& c)
    : chip_([&] {
          NetChipSettings s = c.net;
          // The layout follows from the card kind, so one set in c.net is overwritten.
          s.layout = pcmcia_net_layout(c);
          return s;
      }()),
      cis_(card_cis(c.cis)) {}

void PcmciaNetCard::write_attribute(uint32_t offset, uint8_t value) {
    if (offset != config_base) return;
    cor_ = value;
    if (chip_.log) chip_.log("configuration " + std::to_string(value));
}

void PcmciaNetCard::reset() {
    cor_ = 0;
    chip_.reset();
    if (chip_.log) chip_.log("slot reset");
}

// Reads have side effects: the data port advances the chip's transfer and the reset port resets
// the chip. Ports 0x12-0x1e answer 0xff.
uint8_t PcmciaNetCard::read8(uint32_t p) {
    if (p < data_port) return chip_.read_register(p);
    if (p == data_port || p == data_port + 1) return chip_.read_data8();
    if (p == reset_port) chip_.reset();
    return 0xff;
}

void PcmciaNetCard::write8(uint32_t p, uint8_t v) {
    if (p < data_port) chip_.write_register(p, v);
    else if (p == data_port || p == data_port + 1) chip_.write_data8(v);
    // A write to the reset port ends the reset the read began.
}

uint32_t PcmciaNetCard::io_read(uint32_t port, unsigned size) {
    const uint32_t none = size == 4 ? 0xffffffffu : size == 2 ? 0xffffu : 0xffu;
    if (!configured() || port < io_base || port + size > io_base + port_count) return none;
    uint32_t p = port - io_base;
    if (size == 1) return read8(p);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i += 2) {
        // Only a word that starts exactly at the data port moves as a 16-bit transfer. A 4-byte
        // read there takes one such word into the upper half, and ports 0x12 and 0x13 fill the
        // lower half with 0xffff.
        uint32_t w = (p + i) == data_port ? chip_.read_data16() : uint32_t(read8(p + i)) << 8 | read8(p + i + 1);
        v = v << 16 | w;
    }
    return v;
}

void PcmciaNetCard::io_write(uint32_t port, unsigned size, uint32_t value) {
    if (!configured() || port < io_base || port + size > io_base + port_count) return;
    uint32_t p = port - io_base;
    if (size == 1) return write8(p, uint8_t(value));
    for (unsigned i = 0; i < size; i += 2) {
        // The upper half goes to the lower port first: for size 4 the shifts are 16, then 0.
        uint16_t w = uint16_t(value >> (8 * (size - 2 - i)));
        if (p + i == data_port) chip_.write_data16(w);
        else {
            write8(p + i, uint8_t(w >> 8));
            write8(p + i + 1, uint8_t(w));
        }
    }
}

} // namespace ruze
