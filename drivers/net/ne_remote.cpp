#include "drivers/net/ne_remote.h"
#include <tavek/kernel.h>
#include <tavek/timer.h>

namespace {

constexpr unsigned long reset_wait_ticks = 2;

// Sets up a remote transfer of `count` bytes at `address`.
void remote_dma(netdevice* dev, unsigned count, unsigned address, u8 command) {
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    ei_outb(dev, EN0_RCNTLO, u8(count));
    ei_outb(dev, EN0_RCNTHI, u8(count >> 8));
    ei_outb(dev, EN0_RSARLO, u8(address));
    ei_outb(dev, EN0_RSARHI, u8(address >> 8));
    ei_outb(dev, E8390_CMD, command);
}

// Reports a transfer that found remote DMA busy; true when it did. `where` leads the
// bracketed state, `tail` follows it.
bool dma_conflict(netdevice* dev, const ne_board& board, const char* where, const char* tail) {
    ei_private* ei = ei_priv(dev);
    if (!ei->dmaing) return false;
    if (board.pcmcia)
        printk("%s: DMAing conflict in %s[DMAstat:%d][irqlock:%d][intr:%d]%s\n", dev->name, where, ei->dmaing,
               ei->irqlock, dev->irq, tail);
    else
        printk("%s: DMAing conflict in %s[DMAstat:%d][irqlock:%d]%s\n", dev->name, where, ei->dmaing, ei->irqlock, tail);
    return true;
}

}  // namespace

bool ne_read_prom(u32 base, const u32* reg_offset, const ne_board& board, u8 prom[32]) {
    port_write8(base + board.reset_port, port_read8(base + board.reset_port));
    unsigned long start = jiffies;
    while (!(port_read8(base + reg_offset[EN0_ISR]) & ENISR_RESET))
        if (jiffies - start > reset_wait_ticks) return false;
    port_write8(base + reg_offset[EN0_ISR], 0xff);
    static constexpr u8 program[][2] = {
        {E8390_CMD, E8390_NODMA | E8390_STOP}, {EN0_DCFG, 0x48}, {EN0_RCNTLO, 0x00}, {EN0_RCNTHI, 0x00},
        {EN0_IMR, 0x00}, {EN0_ISR, 0xff}, {EN0_RXCR, E8390_RXOFF}, {EN0_TXCR, E8390_TXOFF},
        {EN0_RCNTLO, 0x20}, {EN0_RCNTHI, 0x00}, {EN0_RSARLO, 0x00}, {EN0_RSARHI, 0x00},
        {E8390_CMD, E8390_RREAD | E8390_START},
    };
    for (const auto& p : program) port_write8(base + reg_offset[p[0]], p[1]);
    for (int i = 0; i < 32; i++) prom[i] = port_read8(base + board.data_port);
    return true;
}

void ne_board_reset(netdevice* dev, const ne_board& board) {
    ei_private* ei = ei_priv(dev);
    unsigned long start = jiffies;
    port_write8(dev->io_base + board.reset_port, port_read8(dev->io_base + board.reset_port));
    ei->txing = 0;
    ei->dmaing = 0;
    while (!(ei_inb(dev, EN0_ISR) & ENISR_RESET))
        if (jiffies - start > reset_wait_ticks) {
            printk("%s: ne_reset_8390() did not complete.\n", dev->name);
            break;
        }
    ei_outb(dev, EN0_ISR, ENISR_RESET);
}

void ne_board_get_hdr(netdevice* dev, e8390_pkt_hdr* hdr, int ring_page, const ne_board& board) {
    ei_private* ei = ei_priv(dev);
    if (dma_conflict(dev, board, "ne_get_8390_hdr ", ".")) {
        // The caller reads a header it cannot trust: one that ends its ring pass.
        hdr->status = 0;
        hdr->next = u8(ring_page);
        hdr->count = 0;
        return;
    }
    ei->dmaing = 1;
    remote_dma(dev, sizeof(e8390_pkt_hdr), unsigned(ring_page) << 8, E8390_RREAD | E8390_START);
    const u32 data = dev->io_base + board.data_port;
    if (ei->word16) {
        auto* w = reinterpret_cast<u16*>(hdr);
        w[0] = port_read16(data);
        w[1] = port_read16(data);
    } else {
        auto* b = reinterpret_cast<u8*>(hdr);
        for (int i = 0; i < 4; i++) b[i] = port_read8(data);
    }
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    hdr->count = u16((hdr->count >> 8) | (hdr->count << 8));
    ei->dmaing = 0;
}

void ne_board_input(netdevice* dev, int count, sk_buff* skb, int ring_offset, const ne_board& board) {
    ei_private* ei = ei_priv(dev);
    if (dma_conflict(dev, board, "ne_block_input ", ".")) return;
    ei->dmaing = 1;
    remote_dma(dev, unsigned(count), unsigned(ring_offset), E8390_RREAD | E8390_START);
    const u32 data = dev->io_base + board.data_port;
    u8* buf = skb->data;
    if (ei->word16) {
        auto* w = reinterpret_cast<u16*>(buf);
        for (int i = 0; i < count / 2; i++) w[i] = port_read16(data);
        if (count & 1) buf[count - 1] = port_read8(data);
    } else {
        for (int i = 0; i < count; i++) buf[i] = port_read8(data);
    }
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    ei->dmaing = 0;
}

void ne_board_output(netdevice* dev, int count, const u8* buf, int start_page, const ne_board& board) {
    ei_private* ei = ei_priv(dev);
    // On a 16-bit board an odd count goes as whole words; the byte past the frame is sent as
    // 0, not read.
    const bool odd = ei->word16 && (count & 1);
    if (odd) count++;
    if (dma_conflict(dev, board, "ne_block_output.", "")) return;
    ei->dmaing = 1;
    remote_dma(dev, unsigned(count), unsigned(start_page) << 8, E8390_RWRITE | E8390_START);
    const u32 data = dev->io_base + board.data_port;
    if (ei->word16) {
        const int whole = odd ? count - 2 : count;
        for (int i = 0; i < whole; i += 2) port_write16(data, u16(buf[i] << 8 | buf[i + 1]));
        if (odd) port_write16(data, u16(buf[whole] << 8));
    } else {
        for (int i = 0; i < count; i++) port_write8(data, buf[i]);
    }
    unsigned long start = jiffies;
    while (!(ei_inb(dev, EN0_ISR) & ENISR_RDC))
        if (jiffies - start > reset_wait_ticks) {
            printk("%s: timeout waiting for Tx RDC.\n", dev->name);
            ei->reset_8390(dev);
            NS8390_init(dev, 1);
            break;
        }
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    ei->dmaing = 0;
}
