// The Hydra Zorro board: an 8390 whose 16 KB of buffer memory the host reads and writes
// directly at the board's start (no remote DMA), registers two bytes apart at board + 0xffe1
// and the station address on the even bytes from board + 0xffc0.
#include "drivers/net/8390.h"
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>

namespace {

constexpr u32 HYDRA_ID = 0x08490100, BOARD_SIZE = 0x10000;
constexpr u32 REGS_OFFSET = 0xffe1, PROM_OFFSET = 0xffc0, MEMORY_SIZE = 0x4000;
constexpr u32 reg_offsets[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
constexpr u8 TX_START = 0x00, RX_START = 0x0c, STOP = 0x40;

u32 board_of(netdevice* dev) { return dev->shm_start; }
u16 swab16(u16 v) { return u16(v << 8 | v >> 8); }

void hydra_chip_reset(netdevice*) { printk("Hydra hw reset not there\n"); }

void hydra_read_ring_header(netdevice* dev, e8390_pkt_hdr* hdr, int ring_page) {
    const u32 at = board_of(dev) + u32(ring_page) * 256;
    auto* w = reinterpret_cast<u16*>(hdr);
    w[0] = swab16(zorro_read16(at));
    w[1] = swab16(zorro_read16(at + 2));
}

// Copies whole words from board memory; the odd byte of an odd count comes with its word.
void copy_from_board(u8* to, u32 from, unsigned count) {
    for (unsigned i = 0; i < count; i += 2) {
        u16 w = zorro_read16(from + i);
        to[i] = u8(w >> 8);
        if (i + 1 < count) to[i + 1] = u8(w);
    }
}

void hydra_ring_read(netdevice* dev, int count, sk_buff* skb, int ring_offset) {
    ei_private* ei = ei_priv(dev);
    const u32 board = board_of(dev);
    unsigned n = unsigned(count + (count & 1));
    // The raised count's extra byte goes into the buffer's slack, never past its end.
    const unsigned room = unsigned(skb->end - skb->data);
    if (n > room) n = room;
    const u32 from = board + u32(ring_offset);
    const u32 ring_end = board + u32(ei->stop_page) * 256;
    if (from + n > ring_end) {
        const unsigned first = ring_end - from;
        copy_from_board(skb->data, from, first);
        copy_from_board(skb->data + first, board + u32(ei->rx_start_page) * 256, n - first);
    } else {
        copy_from_board(skb->data, from, n);
    }
}

void hydra_ring_write(netdevice* dev, int count, const u8* buf, int start_page) {
    // An odd count goes as whole words; the byte past the frame is sent as 0, not read.
    const unsigned n = unsigned(count);
    const u32 to = board_of(dev) + u32(start_page) * 256;
    for (unsigned i = 0; i < n; i += 2) zorro_write16(to + i, u16(buf[i] << 8 | (i + 1 < n ? buf[i + 1] : 0)));
}

int hydra_dev_open(netdevice* dev) {
    ei_open(dev);
    return 0;
}

int hydra_dev_close(netdevice* dev) {
    ei_close(dev);
    return 0;
}

void free_device(netdevice* dev) {
    kfree(dev->priv);
    kfree(dev);
}

}  // namespace

extern "C" {

static int hydra_board_setup(u32 board) {
    netdevice* dev = init_etherdev(nullptr, 0);
    if (!dev) return -ENOMEM;
    dev->owner = nullptr;
    for (int i = 0; i < 6; i++) dev->hw_addr[i] = zorro_read8(board + PROM_OFFSET + 2 * u32(i));
    zorro_write8(board + REGS_OFFSET + reg_offsets[EN0_DCFG], 0x4b);
    dev->io_base = board + REGS_OFFSET;
    dev->irq = IRQ_AMIGA_PORTS;
    dev->shm_start = board;
    dev->shm_end = board + MEMORY_SIZE;
    // The private record and the chip's set-up before the handler: the line is shared, and
    // another board's interrupt must never find this device half set up.
    if (ethdev_init(dev)) {
        printk("Unable to get memory for dev->priv.\n");
        unregister_netdev(dev);
        free_device(dev);
        return -ENOMEM;
    }
    const u8* a = dev->hw_addr;
    printk("%s: hydra at 0x%08lx, address %02x:%02x:%02x:%02x:%02x:%02x (hydra v3.0alpha)\n", dev->name,
           (unsigned long)(board - AMIGA_IO_BASE), a[0], a[1], a[2], a[3], a[4], a[5]);
    ei_private* ei = ei_priv(dev);
    ei->name = "NE2000";
    ei->tx_start_page = TX_START;
    ei->rx_start_page = RX_START;
    ei->stop_page = STOP;
    ei->word16 = 1;
    ei->bigendian = 1;
    ei->reset_8390 = hydra_chip_reset;
    ei->get_8390_hdr = hydra_read_ring_header;
    ei->block_input = hydra_ring_read;
    ei->block_output = hydra_ring_write;
    ei->reg_offset = reg_offsets;
    dev->open = hydra_dev_open;
    dev->stop = hydra_dev_close;
    NS8390_init(dev, 0);
    if (request_irq(IRQ_AMIGA_PORTS, ei_interrupt, irqf_shared, "Hydra Ethernet", dev)) {
        unregister_netdev(dev);
        free_device(dev);
        return -EAGAIN;
    }
    return 0;
}

int hydra_boot_probe() {
    int result = -ENODEV;
    zorro_device* z = nullptr;
    while ((z = zorro_find_device(HYDRA_ID, z))) {
        const u32 board = z->resource.start;
        if (!__request_region(&iomem_resource, board, BOARD_SIZE, "Hydra")) continue;
        result = hydra_board_setup(amiga_io(board));
        if (result) {
            __release_region(&iomem_resource, board, BOARD_SIZE);
            return result;
        }
    }
    if (result == -ENODEV) printk("No Hydra ethernet card found.\n");
    return result;
}

}  // extern "C"
