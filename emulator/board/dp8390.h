// An 8390-type Ethernet controller with 16 KB of buffer memory and an address PROM, as on
// NE2000-type boards: the registers in three pages, the receive ring, remote DMA through a
// data port, transmit from a buffer page. Transmits and DMA complete at once.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "board/net_chip.h"

namespace ruze {

// Test faults, each at the Nth event of its kind (counted from 1; 0: never).
struct NetFaults {
    unsigned overrun_at = 0;     // the Nth frame from the wire finds the ring full
    unsigned tx_hang_at = 0;     // the Nth transmit never completes (until the chip is reset)
    unsigned bad_next_at = 0;    // the Nth stored frame gets a next-page field out of the ring
    unsigned bad_count_at = 0;   // the Nth stored frame gets a byte count out of range
    // LANCE-family chips: the Nth frame missed, the Nth frame met by a memory error, the
    // Nth stored frame marked with a CRC error, or given a message count too long or short,
    // or one that covers less than a link header and its FCS.
    unsigned miss_at = 0, merr_at = 0, rx_error_at = 0, long_count_at = 0, short_count_at = 0, runt_count_at = 0;
};

// Where a board puts the chip's buffer memory and address PROM, and how the chip lays its
// ring headers out in that memory.
struct NetChipLayout {
    unsigned first_page = 0x40, end_page = 0x80;   // buffer memory, in 256-byte pages
    // The PROM at remote address 0: each byte on both lanes (16-bit boards) or once (8-bit
    // cards); absent where the memory starts at page 0.
    enum class Prom { doubled, single, none } prom = Prom::doubled;
    bool type_mark = true;          // 0x57 0x57 at PROM bytes 14 and 15
    // Ring headers as the host's big-endian word reads of them want them: bytes [next,
    // status, count low, count high] rather than [status, next, count low, count high].
    bool swapped_header = false;
};

struct NetChipSettings {
    std::array<uint8_t, 6> mac{};
    NetFaults faults{};
    NetChipLayout layout{};
    bool no_reset_ack = false;      // a board whose reset port does not reset the chip
    uint16_t lance_part = 0x0003;   // an Am79C960's part number (its identification)
};

class Dp8390 final : public NetChip {
public:
    static constexpr size_t max_wire_frame = 1600;   // larger frames are lost on the wire

    explicit Dp8390(const NetChipSettings& settings);

    uint8_t read_register(unsigned n);
    void write_register(unsigned n, uint8_t value);
    // The data port: one chip byte, or two (byte N as the high half, N+1 as the low).
    uint8_t read_data8();
    uint16_t read_data16();
    void write_data8(uint8_t value);
    void write_data16(uint16_t value);
    // The board's reset line: the chip stops and shows the reset state.
    void reset();
    // The buffer memory as a host sees it on a board that shares it (the Hydra).
    uint8_t host_read(uint16_t addr) const { return mem_read(addr); }
    void host_write(uint16_t addr, uint8_t value) { mem_write(addr, value); }
    const NetChipSettings& settings() const { return settings_; }

    // A frame from the wire (without FCS). Short frames are padded as the wire pads them; the
    // chip stores the FCS after the data. False when the chip did not take it.
    bool receive(const uint8_t* frame, size_t len) override;

    std::function<void(bool asserted)> on_irq;

    bool irq() const { return irq_; }
    bool running() const { return !(cr_ & cr_stp) && (cr_ & cr_sta); }
    const std::array<uint8_t, 6>& station() const { return par_; }
    // Frames the chip refused since reset-less power-on, by reason (for tests and -stats).
    struct Counts { uint64_t rx_frames = 0, rx_filtered = 0, rx_overrun = 0, rx_stopped = 0, tx_frames = 0, tx_loopback = 0; };
    const Counts& counts() const { return counts_; }

    // The multicast hash bit of an address: the bit (crc >> 26) & 7 of filter byte crc >> 29.
    static uint32_t multicast_crc(const uint8_t* addr);

    enum : uint8_t {
        cr_stp = 0x01, cr_sta = 0x02, cr_txp = 0x04, cr_rd = 0x38, cr_ps = 0xc0,
        isr_prx = 0x01, isr_ptx = 0x02, isr_rxe = 0x04, isr_txe = 0x08, isr_ovw = 0x10, isr_cnt = 0x20,
        isr_rdc = 0x40, isr_rst = 0x80,
        rcr_ab = 0x04, rcr_am = 0x08, rcr_pro = 0x10, rcr_mon = 0x20,
        tcr_loop = 0x06, dcr_wts = 0x01,
    };

private:
    void write_command(uint8_t value);
    void start_transmit();
    void update_irq();
    void set_isr(uint8_t bits) { isr_ |= bits; update_irq(); }
    bool accepts(const uint8_t* dest) const;
    uint8_t mem_read(uint16_t addr) const;
    void mem_write(uint16_t addr, uint8_t value);
    bool ring_valid() const;
    void dma_step();
    void log_filter();

    NetChipSettings settings_;
    std::array<uint8_t, 32> prom_{};
    std::vector<uint8_t> mem_;
    uint8_t cr_ = cr_stp | 0x20, isr_ = isr_rst, imr_ = 0;
    uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, curr_ = 0, tpsr_ = 0, tsr_ = 0;
    uint16_t tbcr_ = 0, rsar_ = 0, rbcr_ = 0;
    uint8_t rcr_ = 0, tcr_ = 0, dcr_ = 0;
    std::array<uint8_t, 6> par_{};
    std::array<uint8_t, 8> mar_{}, logged_mar_{};
    uint8_t logged_rcr_ = 0xff;
    bool irq_ = false, tx_hung_ = false;
    unsigned wire_frames_ = 0, stored_frames_ = 0, transmits_ = 0;
    Counts counts_;
};

} // namespace ruze
