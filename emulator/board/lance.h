// The LANCE family of Ethernet controllers, as the A2065 (Am7990) and the Ariadne (Am79C960)
// carry them: register address and data ports to the CSRs, descriptor rings and buffers that
// the chip reads and writes in 32 KB of board RAM (chip addresses 0x8000-0xffff), the CSR0
// command and interrupt bits, and the reflected-CRC multicast hash. The Am7990 takes its rings,
// station address and filter from an initialisation block (INIT); the Am79C960 from its CSRs
// (STRT without INIT), with its descriptors in little-endian words. Transmits complete at once.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "board/dp8390.h"
#include "board/net_chip.h"

namespace ruze {

class Lance final : public NetChip {
public:
    enum class Kind { am7990, am79c960 };
    static constexpr uint32_t ram_base = 0x8000, ram_size = 0x8000;
    static constexpr size_t max_wire_frame = 1600;
    enum : uint16_t {
        init = 0x0001, strt = 0x0002, stop = 0x0004, tdmd = 0x0008, txon = 0x0010, rxon = 0x0020,
        inea = 0x0040, intr = 0x0080, idon = 0x0100, tint = 0x0200, rint = 0x0400, merr = 0x0800,
        miss = 0x1000, cerr = 0x2000, babl = 0x4000, err = 0x8000,
    };

    Lance(Kind kind, const NetChipSettings& settings);

    // The ports, in the chip's own byte order.
    uint16_t read_rdp();
    void write_rdp(uint16_t value);
    uint16_t read_rap() const { return rap_; }
    void write_rap(uint16_t value) { rap_ = value & 0x7f; }
    uint16_t read_bdp() const { return bcr_[rap_ & 7]; }
    void write_bdp(uint16_t value) { bcr_[rap_ & 7] = value; }
    // The RESET port (Am79C960): the chip stops and its CSRs go back to their reset values.
    void reset();

    // Board RAM as the host sees it (offset from its start).
    uint8_t ram_read(uint32_t offset) const { return offset < ram_size ? ram_[offset] : 0xff; }
    void ram_write(uint32_t offset, uint8_t value) { if (offset < ram_size) ram_[offset] = value; }

    bool receive(const uint8_t* frame, size_t len) override;
    std::function<void(bool asserted)> on_irq;

    // Reflected CRC-32 of a link address, register preset to all ones, no final inversion.
    static uint32_t hash_crc(const uint8_t* addr);
    struct Counts { uint64_t rx_frames = 0, rx_filtered = 0, rx_missed = 0, rx_stopped = 0, tx_frames = 0; };
    const Counts& counts() const { return counts_; }

private:
    uint16_t csr_read(unsigned n);
    void csr_write(unsigned n, uint16_t value);
    void write_csr0(uint16_t value);
    void load_init_block();
    void load_from_csrs();
    void start();
    void transmit_pending();
    void update_irq();
    void set_bits(uint16_t bits) { csr0_ |= bits; update_irq(); }
    void memory_error();
    void log_filter();
    bool in_ram(uint32_t chip_addr, size_t n) const;
    uint16_t word(uint32_t chip_addr) const;
    void put_word(uint32_t chip_addr, uint16_t value);
    bool accepts(const uint8_t* dest) const;

    Kind kind_;
    NetChipSettings settings_;
    std::vector<uint8_t> ram_;
    uint16_t csr0_ = stop, rap_ = 0;
    std::array<uint16_t, 128> csr_{};
    std::array<uint16_t, 8> bcr_{};
    // What INIT or STRT loaded: the rings and where the chip stands in them.
    uint32_t rx_ring_ = 0, tx_ring_ = 0;
    unsigned rx_count_ = 0, tx_count_ = 0, rx_index_ = 0, tx_index_ = 0;
    uint16_t mode_ = 0;
    std::array<uint8_t, 6> padr_{};
    std::array<uint16_t, 4> ladrf_{};
    bool loaded_ = false, tx_hung_ = false, irq_ = false;
    unsigned wire_frames_ = 0, stored_frames_ = 0, transmits_ = 0;
    Counts counts_;
};

} // namespace ruze
