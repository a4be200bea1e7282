/*
 * Emulates the controller's registers and its two descriptor rings in board RAM. Writes to CSR0
 * drive it: INIT or STRT loads the ring addresses, the station address and the filter, STRT turns
 * the transmitter and receiver on, and TDMD sends what the host has queued. Frames from the wire
 * come in through receive(). In both directions the own bit in a descriptor's second word says
 * whose turn it is, and the chip clears it to hand the descriptor back. Events set bits in csr0_,
 * from which update_irq() derives the interrupt line.
 */
#include "board/lance.h"
#include <algorithm>
#include <cstdio>

namespace ruze {

namespace {

constexpr size_t min_frame = 60;   // without the FCS
constexpr uint16_t own = 0x8000, d_err = 0x4000, d_crc = 0x0800, d_stp = 0x0200, d_enp = 0x0100;
constexpr uint16_t interrupt_bits = 0x4000 | 0x1000 | 0x0800 | 0x0400 | 0x0200 | 0x0100;   // BABL MISS MERR RINT TINT IDON
constexpr uint16_t error_bits = 0x4000 | 0x2000 | 0x1000 | 0x0800;                         // BABL CERR MISS MERR
constexpr unsigned max_ring = 512;

// The Ethernet FCS: the same reflected CRC as hash_crc, but inverted at the end.
uint32_t frame_check(const uint8_t* p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
    }
    return ~crc;
}

// A buffer byte count: a negative 12-bit number with the top four bits set.
unsigned byte_count(uint16_t w) { return unsigned(-int(w)) & 0x0fff; }

} // namespace

uint32_t Lance::hash_crc(const uint8_t* addr) {
    uint32_t crc = 0xffffffffu;
    for (int i = 0; i < 6; i++)
        for (int bit = 0; bit < 8; bit++)
            crc = ((crc ^ (addr[i] >> bit)) & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
    return crc;
}

Lance::Lance(Kind kind, const NetChipSettings& settings) : kind_(kind), settings_(settings), ram_(ram_size, 0) {
    reset();
}

// Board RAM, the traffic counts and the frame numbers that the faults go by survive a reset.
void Lance::reset() {
    csr0_ = stop;
    rap_ = 0;
    csr_.fill(0);
    csr_[4] = 0x0115;
    bcr_.fill(0);
    loaded_ = false;
    tx_hung_ = false;
    update_irq();
}

// Only the low 24 address bits count. Two bytes at 0xfffe just fit; three do not. word() and
// put_word() do no check of their own, so callers must ask here first.
bool Lance::in_ram(uint32_t chip_addr, size_t n) const {
    chip_addr &= 0xffffff;
    return chip_addr >= ram_base && chip_addr + n <= ram_base + ram_size;
}

uint16_t Lance::word(uint32_t chip_addr) const {
    uint32_t o = (chip_addr & 0xffffff) - ram_base;
    // Bytes 12 34 in RAM read as 0x1234 when an Am7990 has CSR3 bit 2 set, and as 0x3412
    // otherwise.
    const bool big = kind_ == Kind::am7990 && (csr_[3] & 0x0004);
    return big ? uint16_t(ram_[o] << 8 | ram_[o + 1]) : uint16_t(ram_[o] | ram_[o + 1] << 8);
}

void Lance::put_word(uint32_t chip_addr, uint16_t v) {
    uint32_t o = (chip_addr & 0xffffff) - ram_base;
    const bool big = kind_ == Kind::am7990 && (csr_[3] & 0x0004);
    ram_[o] = uint8_t(big ? v >> 8 : v);
    ram_[o + 1] = uint8_t(big ? v : v >> 8);
}

void Lance::update_irq() {
    uint16_t sources = csr0_ & interrupt_bits;
    // On the Am79C960, a bit set in CSR3 masks the CSR0 interrupt at the same position.
    if (kind_ == Kind::am79c960) sources &= uint16_t(~csr_[3]);
    bool on = sources && (csr0_ & inea);
    if (on == irq_) return;
    irq_ = on;
    if (on_irq) on_irq(on);
}

uint16_t Lance::csr_read(unsigned n) {
    if (n == 0) {
        uint16_t v = csr0_;
        uint16_t sources = csr0_ & interrupt_bits;
        if (kind_ == Kind::am79c960) sources &= uint16_t(~csr_[3]);
        // INTR and ERR are worked out at each read and not kept in csr0_, so they follow the bits
        // they sum up.
        if (sources) v |= intr;
        if (csr0_ & error_bits) v |= err;
        return v;
    }
    if (kind_ == Kind::am79c960) {
        const uint32_t ident = uint32_t(settings_.lance_part) << 12 | 0x003;
        if (n == 88) return uint16_t(ident);
        if (n == 89) return uint16_t(ident >> 16);
    }
    return csr_[n];
}

void Lance::csr_write(unsigned n, uint16_t v) {
    if (n == 0) return write_csr0(v);
    if (kind_ == Kind::am79c960 && (n == 88 || n == 89)) return;
    csr_[n] = v;
    update_irq();
}

// The Am7990 decodes just two register address bits, so an address of 5 reaches CSR1.
uint16_t Lance::read_rdp() { return csr_read(kind_ == Kind::am7990 ? rap_ & 3 : rap_); }
void Lance::write_rdp(uint16_t v) { csr_write(kind_ == Kind::am7990 ? rap_ & 3 : rap_, v); }

void Lance::write_csr0(uint16_t v) {
    if (v & stop) {
        // The other bits of the write do nothing; the rings are forgotten until INIT or STRT.
        csr0_ = stop;
        tx_hung_ = false;
        update_irq();
        return;
    }
    // Interrupt bits clear where a 1 is written, while INEA takes the written value: 0x0440
    // acknowledges RINT and keeps interrupts on, but 0x0400 also turns them off.
    csr0_ &= uint16_t(~(v & (interrupt_bits | cerr)));
    csr0_ = uint16_t((csr0_ & ~inea) | (v & inea));
    // INIT goes before STRT so that one write of 0x0003 loads the block and then starts. A
    // successful load clears STOP, which keeps start() from replacing the block's values with
    // those in the CSRs.
    if (v & init) load_init_block();
    if (v & strt) start();
    if ((v & tdmd) && (csr0_ & txon)) transmit_pending();
    update_irq();
}

void Lance::memory_error() {
    // The chip stops moving frames; STRT takes it up where it stood.
    csr0_ = uint16_t((csr0_ & ~(txon | rxon | strt)) | merr);
    update_irq();
}

void Lance::log_filter() {
    if (!log) return;
    char text[96];
    snprintf(text, sizeof text, "filter %04x %04x %04x %04x mode %04x", ladrf_[0], ladrf_[1], ladrf_[2], ladrf_[3],
             mode_);
    log(text);
}

void Lance::load_init_block() {
    const uint32_t at = (csr_[1] | uint32_t(csr_[2] & 0xff) << 16);
    if (!in_ram(at, 24)) return memory_error();
    mode_ = word(at);
    for (int i = 0; i < 3; i++) {
        uint16_t w = word(at + 2 + 2 * i);
        padr_[2 * i] = uint8_t(w);
        padr_[2 * i + 1] = uint8_t(w >> 8);
    }
    for (int i = 0; i < 4; i++) ladrf_[i] = word(at + 8 + 2 * i);
    uint16_t rx_high = word(at + 0x12), tx_high = word(at + 0x16);
    rx_ring_ = word(at + 0x10) | uint32_t(rx_high & 0xff) << 16;
    tx_ring_ = word(at + 0x14) | uint32_t(tx_high & 0xff) << 16;
    // The top three bits are the ring length as a power of two: 0x6000 gives 3, so 8 descriptors.
    rx_count_ = 1u << ((rx_high >> 13) & 7);
    tx_count_ = 1u << ((tx_high >> 13) & 7);
    rx_index_ = tx_index_ = 0;
    loaded_ = true;
    csr0_ = uint16_t((csr0_ & ~stop) | init | idon);
    log_filter();
}

void Lance::load_from_csrs() {
    rx_ring_ = csr_[24] | uint32_t(csr_[25] & 0xff) << 16;
    tx_ring_ = csr_[30] | uint32_t(csr_[31] & 0xff) << 16;
    // Lengths are held as negative numbers: 0xfff0 means 16 descriptors. A zero stays zero, and
    // start() then refuses to run.
    rx_count_ = std::min<unsigned>(uint16_t(-int(csr_[76])), max_ring);
    tx_count_ = std::min<unsigned>(uint16_t(-int(csr_[78])), max_ring);
    for (int i = 0; i < 3; i++) {
        padr_[2 * i] = uint8_t(csr_[12 + i]);
        padr_[2 * i + 1] = uint8_t(csr_[12 + i] >> 8);
    }
    for (int i = 0; i < 4; i++) ladrf_[i] = csr_[8 + i];
    mode_ = csr_[15];
    loaded_ = true;
    log_filter();
}

void Lance::start() {
    const bool from_stop = csr0_ & stop;
    // Only a start out of STOP rewinds the rings; after a memory error STOP is clear, so both
    // indices stay where they were.
    if (from_stop) {
        if (kind_ == Kind::am79c960) load_from_csrs();
        rx_index_ = tx_index_ = 0;
    }
    if (!loaded_ || !rx_count_ || !tx_count_) return;
    csr0_ = uint16_t((csr0_ & ~stop) | strt | txon | rxon);
}

// Tried in order: promiscuous mode, the station address, broadcast, then the multicast hash
// filter.
bool Lance::accepts(const uint8_t* dest) const {
    if (mode_ & 0x8000) return true;
    if (std::equal(padr_.begin(), padr_.end(), dest)) return true;
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::equal(broadcast, broadcast + 6, dest)) return true;
    if (!(dest[0] & 1)) return false;
    // The top six CRC bits choose one of 64 filter bits: a hash of 37 tests bit 5 of ladrf_[2].
    uint32_t h = hash_crc(dest) >> 26;
    return ladrf_[h >> 4] & (1u << (h & 15));
}

bool Lance::receive(const uint8_t* frame, size_t len) {
    if (len == 0 || len > max_wire_frame) return false;
    if (!(csr0_ & rxon)) {
        ++counts_.rx_stopped;
        return false;
    }
    std::vector<uint8_t> data(frame, frame + len);
    // Padding comes before the filter, so accepts() has six address bytes to read even for a tiny
    // frame.
    if (data.size() < min_frame) data.resize(min_frame, 0);
    if (!accepts(data.data())) {
        ++counts_.rx_filtered;
        return false;
    }
    // Counts only frames that passed the filter with the receiver on; the miss and memory error
    // faults go by this number.
    ++wire_frames_;
    const NetFaults& f = settings_.faults;
    auto missed = [&] {
        ++counts_.rx_missed;
        if (kind_ == Kind::am79c960) ++csr_[112];
        set_bits(miss);
        return false;
    };
    if (f.miss_at && wire_frames_ == f.miss_at) {
        if (log) log("frame missed (fault)");
        return missed();
    }
    if (f.merr_at && wire_frames_ == f.merr_at) {
        if (log) log("memory error (fault)");
        memory_error();
        return false;
    }
    uint32_t fcs = frame_check(data.data(), data.size());
    // The FCS is stored low byte first and counts towards the length, so a 60-byte frame takes 64
    // bytes.
    for (int i = 0; i < 4; i++) data.push_back(uint8_t(fcs >> (8 * i)));
    // The frame goes only into descriptors the chip owns, spread over as many as it needs.
    unsigned need = 0, i = rx_index_;
    // This pass only measures. If the host has not freed enough descriptors, the frame is missed
    // with nothing written to the ring or its buffers.
    for (size_t left = data.size(); left; ++need, i = (i + 1) % rx_count_) {
        const uint32_t d = rx_ring_ + 8 * i;
        if (!in_ram(d, 8)) {
            memory_error();
            return false;
        }
        unsigned room = byte_count(word(d + 4));
        if (!(word(d + 2) & own) || !room || need == rx_count_) return missed();
        left -= std::min<size_t>(left, room);
    }
    ++stored_frames_;
    size_t at = 0;
    i = rx_index_;
    for (unsigned k = 0; k < need; ++k, i = (i + 1) % rx_count_) {
        const uint32_t d = rx_ring_ + 8 * i;
        const uint16_t w1 = word(d + 2);
        const uint32_t buffer = word(d) | uint32_t(w1 & 0xff) << 16;
        const size_t n = std::min<size_t>(data.size() - at, byte_count(word(d + 4)));
        if (!in_ram(buffer, n)) {
            memory_error();
            return false;
        }
        for (size_t b = 0; b < n; b++) ram_[(buffer & 0xffffff) - ram_base + b] = data[at + b];
        at += n;
        // A frame that fits one buffer gets both marks, 0x0300; the total length goes only into
        // the last descriptor.
        uint16_t flags = uint16_t((k == 0 ? d_stp : 0) | (k == need - 1 ? d_enp : 0));
        if (k == need - 1) {
            unsigned count = unsigned(data.size());
            if (f.rx_error_at && stored_frames_ == f.rx_error_at) flags |= d_err | d_crc;
            if (f.long_count_at && stored_frames_ == f.long_count_at) count = 0xfff;
            if (f.short_count_at && stored_frames_ == f.short_count_at) count = 2;
            if (f.runt_count_at && stored_frames_ == f.runt_count_at) count = 10;
            if (log && (flags & d_err || count != data.size())) log("frame stored with a bad descriptor (fault)");
            put_word(d + 6, uint16_t(count & 0xfff));
        }
        // The own bit is absent from flags, so this write gives the buffer to the host and has to
        // follow the copy and the length.
        put_word(d + 2, uint16_t(flags | (w1 & 0xff)));
    }
    rx_index_ = i;
    ++counts_.rx_frames;
    set_bits(rint);
    return true;
}

void Lance::transmit_pending() {
    // At most one trip round the ring for each demand.
    for (unsigned sent = 0; sent < tx_count_ && !tx_hung_; ++sent) {
        std::vector<uint8_t> frame;
        unsigned j = tx_index_, chain = 0;
        bool end = false;
        // Gathers a whole frame before anything is sent or handed back. Leaving early keeps
        // tx_index_ at the frame's first descriptor, so a later demand starts the frame over.
        while (chain < tx_count_ && !end) {
            const uint32_t d = tx_ring_ + 8 * j;
            if (!in_ram(d, 8)) return memory_error();
            const uint16_t w1 = word(d + 2);
            if (!(w1 & own)) return;   // the rest of the frame is not handed over yet
            const uint32_t buffer = word(d) | uint32_t(w1 & 0xff) << 16;
            const unsigned n = byte_count(word(d + 4));
            if (!in_ram(buffer, n)) return memory_error();
            const uint8_t* p = &ram_[(buffer & 0xffffff) - ram_base];
            frame.insert(frame.end(), p, p + n);
            end = w1 & d_enp;
            ++chain;
            j = (j + 1) % tx_count_;
        }
        // The chain filled the whole ring without an end mark, so there is no complete frame to
        // send.
        if (!end) return;
        ++transmits_;
        if (settings_.faults.tx_hang_at && transmits_ == settings_.faults.tx_hang_at) {
            tx_hung_ = true;   // shows as owned by the chip until STOP
            if (log) log("transmit hangs (fault)");
            return;
        }
        // The Am79C960 fills short frames out when CSR4's APAD_XMT is set.
        if (kind_ == Kind::am79c960 && (csr_[4] & 0x0800) && frame.size() < min_frame) frame.resize(min_frame, 0);
        if (frame.size() > max_wire_frame) frame.resize(max_wire_frame);
        ++counts_.tx_frames;
        if (transmit) transmit(frame.data(), frame.size());
        // The whole chain goes back to the host with its status word cleared, before TINT
        // announces it.
        for (unsigned k = 0, x = tx_index_; k < chain; ++k, x = (x + 1) % tx_count_) {
            const uint32_t d = tx_ring_ + 8 * x;
            put_word(d + 2, uint16_t(word(d + 2) & ~own));
            put_word(d + 6, 0);
        }
        tx_index_ = j;
        set_bits(tint);
    }
}

} // namespace ruze
