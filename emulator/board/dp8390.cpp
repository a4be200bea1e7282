/*
 * Answers register and data-port accesses and moves frames between the wire and a paged buffer
 * memory. The host sets the ring pages and filter, then starts the chip with a command write;
 * receive() filters a frame and stores it at curr_, and the host fetches it by remote DMA, which
 * dma_step() advances. start_transmit() copies the other way, from the transmit page to the
 * transmit callback. Events gather in isr_, which update_irq() combines with imr_ to drive the
 * interrupt line. Each operation finishes inside the call that begins it.
 */
#include "board/dp8390.h"
#include <algorithm>
#include <cstdio>

namespace ruze {

namespace {

constexpr size_t min_frame = 60;   // without the FCS

// CRC-32 taken lowest bit first with the reflected polynomial; receive() appends the result low
// byte first to match.
uint32_t frame_check(const uint8_t* p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
    }
    return ~crc;
}

} // namespace

// Shifts left, unlike frame_check(), and is not complemented, because the filter index comes from
// the top six bits. A result beginning 0xb4 selects filter byte 5 (the top three bits) and bit 5
// (the next three).
uint32_t Dp8390::multicast_crc(const uint8_t* addr) {
    uint32_t crc = 0xffffffffu;
    for (int i = 0; i < 6; i++)
        for (int bit = 0; bit < 8; bit++) {
            bool top = crc >> 31, data = (addr[i] >> bit) & 1;
            crc <<= 1;
            if (top != data) crc ^= 0x04c11db7u;
        }
    return crc;
}

Dp8390::Dp8390(const NetChipSettings& settings)
    : settings_(settings), mem_((settings.layout.end_page - settings.layout.first_page) * 256, 0) {
    // The address, then 0x57 0x57 as the type mark; on 16-bit boards each byte on both lanes.
    const NetChipLayout& l = settings.layout;
    for (int i = 0; i < 16; i++) {
        uint8_t b = i < 6 ? settings.mac[i] : i >= 14 && l.type_mark ? 0x57 : 0x00;
        if (l.prom == NetChipLayout::Prom::doubled) prom_[2 * i] = prom_[2 * i + 1] = b;
        else if (l.prom == NetChipLayout::Prom::single) prom_[i] = b;
    }
    // A board that does not acknowledge resets must not show the reset bit that isr_ starts with.
    if (settings.no_reset_ack) isr_ = 0;
}

// Calls on_irq only when the line changes level, not for each new cause. The 0x7f mask keeps the
// reset bit from raising an interrupt.
void Dp8390::update_irq() {
    bool on = (isr_ & imr_ & 0x7f) != 0;
    if (on == irq_) return;
    irq_ = on;
    if (on_irq) on_irq(on);
}

// The ring registers, station address, filter and buffer memory keep their values. The 0x20 in the
// command is neither the remote read nor the remote write code, so the data port stays idle until
// a new command.
void Dp8390::reset() {
    if (settings_.no_reset_ack) return;
    cr_ = cr_stp | 0x20;
    isr_ = isr_rst;
    imr_ = 0;
    // This is a loopback mode: until the host writes the transmit configuration, frames are
    // counted but not handed to the wire.
    tcr_ = 0x02;
    tx_hung_ = false;
    update_irq();
}

// A PROM hides the first 32 addresses even when only 16 of its bytes are filled. Addresses outside
// both PROM and buffer read 0xff.
uint8_t Dp8390::mem_read(uint16_t addr) const {
    const NetChipLayout& l = settings_.layout;
    if (l.prom != NetChipLayout::Prom::none && addr < prom_.size()) return prom_[addr];
    unsigned page = addr >> 8;
    if (page >= l.first_page && page < l.end_page) return mem_[addr - l.first_page * 256];
    return 0xff;
}

void Dp8390::mem_write(uint16_t addr, uint8_t value) {
    const NetChipLayout& l = settings_.layout;
    unsigned page = addr >> 8;
    if (page >= l.first_page && page < l.end_page) mem_[addr - l.first_page * 256] = value;
}

// pstop_ is the page after the last one. Requiring start below stop leaves at least one page, so
// receive() can take remainders by the ring size.
bool Dp8390::ring_valid() const {
    const NetChipLayout& l = settings_.layout;
    return pstart_ >= l.first_page && pstop_ <= l.end_page && pstart_ < pstop_;
}

// The top two command bits pick the register page, but register 0 is the command on all of them.
// Page 2 reads back settings that are written through page 0.
uint8_t Dp8390::read_register(unsigned n) {
    n &= 15;
    if (n == 0) return cr_;
    switch (cr_ & cr_ps) {
    case 0x00:
        switch (n) {
        case 3: return bnry_;
        case 4: return tsr_;
        case 7: return isr_;
        case 8: return uint8_t(rsar_);
        case 9: return uint8_t(rsar_ >> 8);
        case 12: return 0x01;   // receive status of the last frame: good
        default: return 0;      // the tally counters and the local DMA pointers
        }
    case 0x40:
        if (n <= 6) return par_[n - 1];
        if (n == 7) return curr_;
        return mar_[n - 8];
    case 0x80:
        switch (n) {
        case 1: return pstart_;
        case 2: return pstop_;
        case 4: return tpsr_;
        case 12: return rcr_;
        case 13: return tcr_;
        case 14: return dcr_;
        case 15: return imr_;
        default: return 0xff;
        }
    default: return 0xff;
    }
}

void Dp8390::write_register(unsigned n, uint8_t v) {
    n &= 15;
    if (n == 0) return write_command(v);
    if ((cr_ & cr_ps) == 0x40) {
        if (n <= 6) par_[n - 1] = v;
        else if (n == 7) curr_ = v;
        else mar_[n - 8] = v;
        return;
    }
    if ((cr_ & cr_ps) != 0x00) return;
    switch (n) {
    case 1: pstart_ = v; break;
    case 2: pstop_ = v; break;
    case 3: bnry_ = v; break;
    case 4: tpsr_ = v; break;
    case 5: tbcr_ = (tbcr_ & 0xff00) | v; break;
    case 6: tbcr_ = uint16_t((tbcr_ & 0x00ff) | v << 8); break;
    // Writing a 1 clears that bit: with 0x41 pending, writing 0x40 leaves 0x01, and the line stays
    // up if that bit is enabled.
    case 7: isr_ &= uint8_t(~v); update_irq(); break;
    case 8: rsar_ = (rsar_ & 0xff00) | v; break;
    case 9: rsar_ = uint16_t((rsar_ & 0x00ff) | v << 8); break;
    case 10: rbcr_ = (rbcr_ & 0xff00) | v; break;
    case 11: rbcr_ = uint16_t((rbcr_ & 0x00ff) | v << 8); break;
    case 12:
        rcr_ = v;
        if (rcr_ != logged_rcr_) log_filter();
        break;
    case 13: tcr_ = v; break;
    case 14: dcr_ = v; break;
    case 15: imr_ = v & 0x7f; update_irq(); break;
    }
}

// The logged copies change only when a log is attached, so a filter set earlier still counts as
// unreported.
void Dp8390::log_filter() {
    if (!log) return;
    logged_mar_ = mar_;
    logged_rcr_ = rcr_;
    char text[96];
    snprintf(text, sizeof text, "filter %02x %02x %02x %02x %02x %02x %02x %02x rcr %02x", mar_[0], mar_[1], mar_[2],
             mar_[3], mar_[4], mar_[5], mar_[6], mar_[7], rcr_);
    log(text);
}

void Dp8390::write_command(uint8_t v) {
    // Must be worked out before cr_ changes. The host writes the eight filter bytes one by one on
    // page 1, so leaving the page is the point where the set is complete and one log line covers
    // it.
    const bool leaving_page1 = (cr_ & cr_ps) == 0x40 && (v & cr_ps) != 0x40;
    // With neither bit written the chip keeps its run state; with both, stop wins.
    uint8_t run = cr_ & (cr_stp | cr_sta);
    if (v & cr_stp) {
        // The reset state is entered once: a stop written to a stopped chip changes nothing.
        if (!(cr_ & cr_stp)) isr_ |= isr_rst;
        run = cr_stp;
    } else if (v & cr_sta) {
        run = cr_sta;
        isr_ &= uint8_t(~isr_rst);
    }
    // A transmit in progress shows until it completes; writing the bit as 0 does not cancel it.
    cr_ = uint8_t((v & (cr_rd | cr_ps)) | run | (tx_hung_ ? cr_txp : 0));
    if (leaving_page1 && (mar_ != logged_mar_ || rcr_ != logged_rcr_)) log_filter();
    uint8_t rd = v & cr_rd;
    // A transfer of zero bytes never reaches dma_step(), so its completion is posted here.
    if ((rd == 0x08 || rd == 0x10) && rbcr_ == 0) set_isr(isr_rdc);
    // Tests the new cr_, so a single command such as 0x26 can start the chip and transmit.
    if ((v & cr_txp) && !tx_hung_ && (cr_ & cr_sta)) start_transmit();
    update_irq();
}

void Dp8390::start_transmit() {
    ++transmits_;
    if (settings_.faults.tx_hang_at && transmits_ == settings_.faults.tx_hang_at) {
        tx_hung_ = true;   // the chip shows the transmit in progress until it is reset
        cr_ |= cr_txp;
        return;
    }
    // The count register reaches past any frame the wire takes; a longer one is cut off.
    size_t len = std::min<size_t>(tbcr_, max_wire_frame);
    std::vector<uint8_t> frame(len);
    for (size_t i = 0; i < len; i++) frame[i] = mem_read(uint16_t(tpsr_ * 256 + i));
    if (tcr_ & tcr_loop) {
        ++counts_.tx_loopback;
    } else {
        ++counts_.tx_frames;
        if (transmit) transmit(frame.data(), frame.size());
    }
    // Loopback frames complete with the same good status and interrupt as frames sent out.
    tsr_ = 0x01;
    set_isr(isr_ptx);
}

// Advances remote DMA by one byte, wrapping at the ring's end: with pages 0x46 to 0x80, the
// address after 0x7fff is 0x4600. Only an exact hit on the end wraps, so transfers elsewhere run
// straight on.
void Dp8390::dma_step() {
    ++rsar_;
    if (ring_valid() && rsar_ == pstop_ * 256) rsar_ = uint16_t(pstart_ * 256);
    if (rbcr_ && --rbcr_ == 0) set_isr(isr_rdc);
}

uint8_t Dp8390::read_data8() {
    if ((cr_ & cr_rd) != 0x08 || rbcr_ == 0) return 0xff;
    uint8_t b = mem_read(rsar_);
    dma_step();
    return b;
}

uint16_t Dp8390::read_data16() {
    // Separate statements fix the order, since the operands of one expression could be evaluated
    // either way round. If the count runs out after the first byte, the low half is 0xff.
    uint8_t hi = read_data8();
    uint8_t lo = read_data8();
    return uint16_t(hi << 8 | lo);
}

void Dp8390::write_data8(uint8_t value) {
    if ((cr_ & cr_rd) != 0x10 || rbcr_ == 0) return;
    mem_write(rsar_, value);
    dma_step();
}

void Dp8390::write_data16(uint16_t value) {
    write_data8(uint8_t(value >> 8));
    write_data8(uint8_t(value));
}

// The station address is matched whatever the receive settings. Broadcast depends on its own bit
// alone and does not consult the hash filter.
bool Dp8390::accepts(const uint8_t* dest) const {
    if (rcr_ & rcr_pro) return true;
    if (std::equal(par_.begin(), par_.end(), dest)) return true;
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::equal(broadcast, broadcast + 6, dest)) return rcr_ & rcr_ab;
    if (!(dest[0] & 1) || !(rcr_ & rcr_am)) return false;
    uint32_t crc = multicast_crc(dest);
    return mar_[crc >> 29] & (1u << ((crc >> 26) & 7));
}

bool Dp8390::receive(const uint8_t* frame, size_t len) {
    if (len == 0 || len > max_wire_frame) return false;
    std::vector<uint8_t> data(frame, frame + len);
    if (data.size() < min_frame) data.resize(min_frame, 0);
    if (!running() || (rcr_ & rcr_mon) || !ring_valid()) {
        ++counts_.rx_stopped;
        return false;
    }
    if (!accepts(data.data())) {
        ++counts_.rx_filtered;
        return false;
    }
    // Counts only frames that passed the filter, so overrun_at refers to those.
    ++wire_frames_;
    const unsigned ring = pstop_ - pstart_;
    if (curr_ < pstart_ || curr_ >= pstop_) curr_ = pstart_;
    // Pages from curr_ up to, but not including, the boundary page. With ring 0x46 to 0x80, curr_
    // 0x50 and bnry_ 0x4f this is (0x4f + 58 - 0x50) % 58 = 57; equal pointers give 0, a full
    // ring.
    unsigned free_pages = bnry_ >= pstart_ && bnry_ < pstop_ ? (bnry_ + ring - curr_) % ring : ring - 1;
    uint32_t fcs = frame_check(data.data(), data.size());
    for (int i = 0; i < 4; i++) data.push_back(uint8_t(fcs >> (8 * i)));
    // Data and FCS plus the four header bytes: a 1514-byte frame gives 1522, which takes 6 pages.
    const unsigned count = unsigned(data.size()) + 4;
    const unsigned pages = (count + 255) / 256;
    // Until the host clears the overrun, the receiver takes nothing more.
    if ((isr_ & isr_ovw) || pages > free_pages ||
        (settings_.faults.overrun_at && wire_frames_ == settings_.faults.overrun_at)) {
        ++counts_.rx_overrun;
        set_isr(isr_ovw);
        return false;
    }
    ++stored_frames_;
    const uint8_t next = uint8_t(pstart_ + (curr_ - pstart_ + pages) % ring);
    uint8_t hdr_next = next;
    unsigned hdr_count = count;
    // The faults alter only the header the host reads; curr_ still moves to the true next page, so
    // later frames land correctly.
    if (settings_.faults.bad_next_at && stored_frames_ == settings_.faults.bad_next_at) hdr_next = 0x00;
    if (settings_.faults.bad_count_at && stored_frames_ == settings_.faults.bad_count_at) hdr_count = 16;
    uint16_t at = uint16_t(curr_ * 256);
    auto put = [&](uint8_t b) {
        mem_write(at, b);
        if (++at == pstop_ * 256) at = uint16_t(pstart_ * 256);
    };
    const uint8_t status = uint8_t(0x01 | (data[0] & 1 ? 0x20 : 0));
    put(settings_.layout.swapped_header ? hdr_next : status);
    put(settings_.layout.swapped_header ? status : hdr_next);
    put(uint8_t(hdr_count));
    put(uint8_t(hdr_count >> 8));
    for (uint8_t b : data) put(b);
    curr_ = next;
    ++counts_.rx_frames;
    set_isr(isr_prx);
    return true;
}

} // namespace ruze
