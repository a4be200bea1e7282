// The Zorro boards with an NE2000-type chip, Ariadne II and X-Surf: registers two bytes apart,
// a 16-bit data port for remote DMA and a reset port, on the shared "ports" interrupt.
#include "drivers/net/ne_remote.h"
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/zorro.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>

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
constexpr u32 IO_EXTENT = 0x80;
constexpr u8 TX_START = 0x40, RX_START = 0x4c, STOP = 0x80;
constexpr ne_board zorro_board = {.data_port = 0x20, .reset_port = 0x3e, .pcmcia = false};

enum prom_result { prom_ok, prom_no_reset_ack, prom_missing };

// Reads the station address PROM; the board is always 16-bit, so each byte comes twice.
prom_result read_prom(u32 base, u8* mac) {
    u8 pairs[32];
    if (!ne_read_prom(base, reg_offsets, zorro_board, pairs)) return prom_no_reset_ack;
    u8 prom[16];
    for (int i = 0; i < 16; i++) prom[i] = pairs[2 * i];
    port_write8(base + reg_offsets[EN0_DCFG], 0x49);
    memcpy(mac, prom, 6);
    // A board whose chip is missing reads as an open bus, all ones: the PROM's type mark
    // tells a chip that answered.
    return prom[14] == 0x57 && prom[15] == 0x57 ? prom_ok : prom_missing;
}

void ne_reset_8390(netdevice* dev) { ne_board_reset(dev, zorro_board); }
void ne_get_8390_hdr(netdevice* dev, e8390_pkt_hdr* hdr, int ring_page) {
    ne_board_get_hdr(dev, hdr, ring_page, zorro_board);
}
void ne_block_input(netdevice* dev, int count, sk_buff* skb, int ring_offset) {
    ne_board_input(dev, count, skb, ring_offset, zorro_board);
}
void ne_block_output(netdevice* dev, int count, const u8* buf, int start_page) {
    ne_board_output(dev, count, buf, start_page, zorro_board);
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

static int ariadne2_board_setup(netdevice* dev, unsigned long board, const char* name, u32 ioaddr) {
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
    bool found = false;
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
        found = true;
    }
    if (found) return 0;
    printk("No Ariadne II or X-Surf ethernet card found.\n");
    return result;
}

}  // extern "C"
