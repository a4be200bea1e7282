// The Zorro boards with an NE2000-type chip, Ariadne II and X-Surf: registers two bytes apart,
// a 16-bit data port for remote DMA and a reset port, on the shared "ports" interrupt.
#include "drivers/net/8390.h"
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/zorro.h>
#include <asm/amigahw.h>
#include <asm/amigaints.h>

namespace {

struct board_model {
    u32 id;
    const char* name;
    u32 offset;
};
constexpr board_model models[] = {
    {0x12121700, "X-Surf", 0x8600},
    {0x0877ca00, "Ariadne II", 0x0600},
};

constexpr u32 reg_offsets[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
constexpr u32 NE_DATAPORT = 0x20, NE_RESET = 0x3e, IO_EXTENT = 0x80;
constexpr u8 TX_START = 0x40, RX_START = 0x4c, STOP = 0x80;
constexpr unsigned long reset_wait_ticks = 2;

u32 reg(u32 base, unsigned n) { return base + reg_offsets[n]; }

enum prom_result { prom_ok, prom_no_reset_ack, prom_missing };

// Reads the station address PROM.
prom_result read_prom(u32 base, u8* mac) {
    zorro_write8(base + NE_RESET, zorro_read8(base + NE_RESET));
    unsigned long start = jiffies;
    while (!(zorro_read8(reg(base, EN0_ISR)) & ENISR_RESET))
        if (jiffies - start > reset_wait_ticks) return prom_no_reset_ack;
    zorro_write8(reg(base, EN0_ISR), 0xff);
    static constexpr u8 program[][2] = {
        {E8390_CMD, E8390_NODMA | E8390_STOP}, {EN0_DCFG, 0x48}, {EN0_RCNTLO, 0x00}, {EN0_RCNTHI, 0x00},
        {EN0_IMR, 0x00}, {EN0_ISR, 0xff}, {EN0_RXCR, E8390_RXOFF}, {EN0_TXCR, E8390_TXOFF},
        {EN0_RCNTLO, 0x20}, {EN0_RCNTHI, 0x00}, {EN0_RSARLO, 0x00}, {EN0_RSARHI, 0x00},
        {E8390_CMD, E8390_RREAD | E8390_START},
    };
    for (const auto& p : program) zorro_write8(reg(base, p[0]), p[1]);
    u8 prom[16];
    for (int i = 0; i < 16; i++) {
        prom[i] = zorro_read8(base + NE_DATAPORT);
        (void)zorro_read8(base + NE_DATAPORT);
    }
    zorro_write8(reg(base, EN0_DCFG), 0x49);
    memcpy(mac, prom, 6);
    // A board whose chip is missing reads as an open bus, all ones: the PROM's type mark
    // tells a chip that answered.
    return prom[14] == 0x57 && prom[15] == 0x57 ? prom_ok : prom_missing;
}

void ne_reset_8390(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    unsigned long start = jiffies;
    zorro_write8(dev->io_base + NE_RESET, zorro_read8(dev->io_base + NE_RESET));
    ei->txing = 0;
    ei->dmaing = 0;
    while (!(ei_inb(dev, EN0_ISR) & ENISR_RESET))
        if (jiffies - start > reset_wait_ticks) {
            printk("%s: ne_reset_8390() did not complete.\n", dev->name);
            break;
        }
    ei_outb(dev, EN0_ISR, ENISR_RESET);
}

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

void ne_get_8390_hdr(netdevice* dev, e8390_pkt_hdr* hdr, int ring_page) {
    ei_private* ei = ei_priv(dev);
    if (ei->dmaing) {
        printk("%s: DMAing conflict in ne_get_8390_hdr [DMAstat:%d][irqlock:%d].\n", dev->name, ei->dmaing,
               ei->irqlock);
        // The caller reads a header it cannot trust: one that ends its ring pass.
        hdr->status = 0;
        hdr->next = u8(ring_page);
        hdr->count = 0;
        return;
    }
    ei->dmaing = 1;
    remote_dma(dev, sizeof(e8390_pkt_hdr), unsigned(ring_page) << 8, E8390_RREAD | E8390_START);
    auto* w = reinterpret_cast<u16*>(hdr);
    w[0] = zorro_read16(dev->io_base + NE_DATAPORT);
    w[1] = zorro_read16(dev->io_base + NE_DATAPORT);
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    hdr->count = u16((hdr->count >> 8) | (hdr->count << 8));
    ei->dmaing = 0;
}

void ne_block_input(netdevice* dev, int count, sk_buff* skb, int ring_offset) {
    ei_private* ei = ei_priv(dev);
    if (ei->dmaing) {
        printk("%s: DMAing conflict in ne_block_input [DMAstat:%d][irqlock:%d].\n", dev->name, ei->dmaing,
               ei->irqlock);
        return;
    }
    ei->dmaing = 1;
    remote_dma(dev, unsigned(count), unsigned(ring_offset), E8390_RREAD | E8390_START);
    u8* buf = skb->data;
    auto* w = reinterpret_cast<u16*>(buf);
    for (int i = 0; i < count / 2; i++) w[i] = zorro_read16(dev->io_base + NE_DATAPORT);
    if (count & 1) buf[count - 1] = zorro_read8(dev->io_base + NE_DATAPORT);
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    ei->dmaing = 0;
}

void ne_block_output(netdevice* dev, int count, const u8* buf, int start_page) {
    ei_private* ei = ei_priv(dev);
    // An odd count goes as whole words; the byte past the frame is sent as 0, not read.
    const bool odd = count & 1;
    if (odd) count++;
    if (ei->dmaing) {
        printk("%s: DMAing conflict in ne_block_output.[DMAstat:%d][irqlock:%d]\n", dev->name, ei->dmaing,
               ei->irqlock);
        return;
    }
    ei->dmaing = 1;
    remote_dma(dev, unsigned(count), unsigned(start_page) << 8, E8390_RWRITE | E8390_START);
    const int whole = odd ? count - 2 : count;
    for (int i = 0; i < whole; i += 2) zorro_write16(dev->io_base + NE_DATAPORT, u16(buf[i] << 8 | buf[i + 1]));
    if (odd) zorro_write16(dev->io_base + NE_DATAPORT, u16(buf[whole] << 8));
    unsigned long start = jiffies;
    while (!(ei_inb(dev, EN0_ISR) & ENISR_RDC))
        if (jiffies - start > reset_wait_ticks) {
            printk("%s: timeout waiting for Tx RDC.\n", dev->name);
            ne_reset_8390(dev);
            NS8390_init(dev, 1);
            break;
        }
    ei_outb(dev, EN0_ISR, ENISR_RDC);
    ei->dmaing = 0;
}

int ariadne2_dev_open(netdevice* dev) {
    ei_open(dev);
    return 0;
}

int ariadne2_dev_close(netdevice* dev) {
    ei_close(dev);
    return 0;
}

void free_device(netdevice* dev) {
    kfree(dev->priv);
    kfree(dev);
}

}  // namespace

extern "C" {

int ariadne2_board_setup(netdevice* dev, unsigned long board, const char* name, u32 ioaddr) {
    u8 mac[6];
    if (prom_result r = read_prom(ioaddr, mac); r != prom_ok) {
        printk(r == prom_no_reset_ack ? " not found (no reset ack).\n" : " not found.\n");
        return -ENODEV;
    }
    dev->io_base = ioaddr;
    dev->irq = IRQ_AMIGA_PORTS;
    if (ethdev_init(dev)) {
        printk("Unable to get memory for dev->priv.\n");
        return -ENOMEM;
    }
    memcpy(dev->hw_addr, mac, 6);
    printk("%s: %s at 0x%08lx, Ethernet Address %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name, name, board, mac[0],
           mac[1], mac[2], mac[3], mac[4], mac[5]);
    ei_private* ei = ei_priv(dev);
    ei->name = name;
    ei->tx_start_page = TX_START;
    ei->rx_start_page = RX_START;
    ei->stop_page = STOP;
    ei->word16 = 1;
    ei->reset_8390 = ne_reset_8390;
    ei->get_8390_hdr = ne_get_8390_hdr;
    ei->block_input = ne_block_input;
    ei->block_output = ne_block_output;
    ei->reg_offset = reg_offsets;
    dev->open = ariadne2_dev_open;
    dev->stop = ariadne2_dev_close;
    NS8390_init(dev, 0);
    if (int error = request_irq(IRQ_AMIGA_PORTS, ei_interrupt, irqf_shared, dev->name, dev)) {
        printk("Unable to get irq.\n");
        unregister_netdev(dev);
        return error;
    }
    return 0;
}

int ariadne2_boot_probe() {
    int result = -ENODEV;
    zorro_device* z = nullptr;
    while ((z = zorro_find_device(ZORRO_ANY_ID, z))) {
        const board_model* model = nullptr;
        for (const board_model& m : models)
            if (z->id == m.id) model = &m;
        if (!model) continue;
        u32 board = z->resource.start;
        u32 regs = board + model->offset;
        netdevice* dev = init_etherdev(nullptr, 0);
        if (!dev) return -ENOMEM;
        dev->owner = nullptr;
        if (!__request_region(&iomem_resource, regs, IO_EXTENT, dev->name)) {
            unregister_netdev(dev);
            free_device(dev);
            continue;
        }
        result = ariadne2_board_setup(dev, board, model->name, amiga_io(regs));
        if (result) {
            __release_region(&iomem_resource, regs, IO_EXTENT);
            // A refused interrupt comes back with the device unregistered already.
            if (!dev->deadbeaf) unregister_netdev(dev);
            free_device(dev);
            // A board without a working chip does not hide the boards after it.
            if (result == -ENODEV) continue;
            return result;
        }
    }
    if (result == -ENODEV) printk("No Ariadne II or X-Surf ethernet card found.\n");
    return result;
}

}  // extern "C"
