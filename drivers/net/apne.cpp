// The NE2000-type Ethernet card in the PCMCIA slot of the A600 and A1200: Gayle gives its
// attribute memory and its interrupt, the card's ports 0x300-0x31f reach the chip (register N
// at +N, the data port at +0x10, the reset port at +0x1f). Found through the first boot
// probe list, once.
#include "drivers/net/ne_remote.h"
#include "drivers/net/apne.h"
#include <tavek/errno.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <amiga/gayle.h>

namespace {

constexpr u32 reg_offsets[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr u32 IO_BASE = 0x300;
constexpr ne_board pcmcia_board = {.data_port = 0x10, .reset_port = 0x1f, .pcmcia = true};
constexpr u8 CISTPL_FUNCID = 0x21, CISTPL_CFTABLE_ENTRY = 0x1b, CISTPL_CONFIG = 0x1a, FUNCID_NETWORK = 6;
constexpr u8 GAYLE_IRQ_CARD = 0x04, GAYLE_CARD_PRESENT = 0x40, GAYLE_IRQ_ACK = 0xf8;
// Attribute memory ends where the slot's I/O ports begin.
constexpr u32 ATTRIBUTE_SIZE = PCMCIA_IO_PHYS - GAYLE_ATTRIBUTE;

bool card_owned;
unsigned probe_count;

struct card_model {
    const char* name;
    u8 tx_start, rx_start, stop;
    bool word16;
};
constexpr card_model ne2000 = {"NE2000", 0x40, 0x4c, 0x80, true};
constexpr card_model ne1000 = {"NE1000", 0x20, 0x2c, 0x40, false};
constexpr card_model ctron16 = {"Ctron-16", 0x01, 0x0d, 0x40, true};
constexpr card_model ctron8 = {"Ctron-8", 0x01, 0x0d, 0x20, false};

void gayle_inten_set(u8 bits) { io_write8(GAYLE_INTEN, u8(io_read8(GAYLE_INTEN) | bits)); }
void gayle_inten_clear(u8 bits) { io_write8(GAYLE_INTEN, u8(io_read8(GAYLE_INTEN) & ~bits)); }

void ne_reset_8390(netdevice* dev) {
    // The slot's reset forgets the card's configuration: give it back before the chip's reset.
    apne_pcmcia_config();
    ne_board_reset(dev, pcmcia_board);
}
void ne_get_8390_hdr(netdevice* dev, e8390_pkt_hdr* hdr, int ring_page) {
    ne_board_get_hdr(dev, hdr, ring_page, pcmcia_board);
}
void ne_block_input(netdevice* dev, int count, sk_buff* skb, int ring_offset) {
    ne_board_input(dev, count, skb, ring_offset, pcmcia_board);
}
void ne_block_output(netdevice* dev, int count, const u8* buf, int start_page) {
    ne_board_output(dev, count, buf, start_page, pcmcia_board);
}

int apne_dev_open(netdevice* dev) {
    ei_open(dev);
    return 0;
}

int apne_dev_close(netdevice* dev) {
    ei_close(dev);
    return 0;
}

}  // namespace

extern "C" {

int apne_pcmcia_config() {
    pcmcia_reset();
    pcmcia_program_voltage(0);
    pcmcia_access_speed(250);
    pcmcia_write_enable();
    u8 tuple[32];
    if (pcmcia_copy_tuple(CISTPL_CFTABLE_ENTRY, tuple, sizeof tuple) < 3) return 0;
    const u8 index = tuple[2] & 0x3f;
    int length = pcmcia_copy_tuple(CISTPL_CONFIG, tuple, sizeof tuple);
    if (length < 6) return 0;
    const unsigned n = tuple[2] & 3;
    // The base's bytes must all be in the tuple, and the register in attribute memory: a
    // card's CIS must not steer the write anywhere else.
    if (length < int(5 + n)) return 0;
    u32 base = 0;
    for (int i = int(n); i >= 0; --i) base = base << 8 | tuple[4 + i];
    if (base >= ATTRIBUTE_SIZE) {
        printk("PCMCIA: configuration register 0x%x lies past attribute memory\n", base);
        return 0;
    }
    io_write8(GAYLE_ATTRIBUTE + base, index);
    return 1;
}

int apne_probe_card(netdevice* dev, u32 ioaddr) {
    if (probe_count++ == 0)
        printk("apne: PCMCIA NE2000 driver v1.1 2026-12-28 Tavek developers <net@tavek.invalid>\n");
    printk("PCMCIA NE*000 ethercard probe");
    u8 pairs[32];
    if (!ne_read_prom(ioaddr, reg_offsets, pcmcia_board, pairs)) {
        printk(" not found (no reset ack).\n");
        return -ENODEV;
    }
    bool word16 = true;
    for (int i = 0; i < 16; i++)
        if (pairs[2 * i] != pairs[2 * i + 1]) word16 = false;
    u8 prom[32];
    if (word16) {
        for (int i = 0; i < 16; i++) prom[i] = pairs[2 * i];
        port_write8(ioaddr + reg_offsets[EN0_DCFG], 0x49);
    } else {
        memcpy(prom, pairs, sizeof prom);
    }
    const card_model* model;
    if (prom[14] == 0x57 && prom[15] == 0x57) model = word16 ? &ne2000 : &ne1000;
    else if (prom[0] == 0x00 && prom[1] == 0x00 && prom[2] == 0x1d) model = word16 ? &ctron16 : &ctron8;
    else {
        printk(" not found.\n");
        return -ENXIO;
    }
    dev->io_base = ioaddr;
    dev->irq = IRQ_AMIGA_PORTS;
    // The private record before the handler: the line is shared, and the handler must never
    // find the device half set up.
    if (ethdev_init(dev)) {
        printk(" unable to get memory for dev->priv.\n");
        return -ENOMEM;
    }
    for (int i = 0; i < 6; i++) {
        printk(" %2.2x", prom[i]);
        dev->hw_addr[i] = prom[i];
    }
    printk("\n%s: %s found.\n", dev->name, model->name);
    ei_private* ei = ei_priv(dev);
    ei->name = model->name;
    ei->tx_start_page = model->tx_start;
    ei->rx_start_page = model->rx_start;
    ei->stop_page = model->stop;
    ei->word16 = model->word16;
    ei->reset_8390 = ne_reset_8390;
    ei->get_8390_hdr = ne_get_8390_hdr;
    ei->block_input = ne_block_input;
    ei->block_output = ne_block_output;
    ei->reg_offset = reg_offsets;
    dev->open = apne_dev_open;
    dev->stop = apne_dev_close;
    NS8390_init(dev, 0);
    if (int error = request_irq(IRQ_AMIGA_PORTS, apne_irq_handler, irqf_shared, dev->name, dev)) {
        kfree(dev->priv);
        dev->priv = nullptr;
        return error;
    }
    (void)io_read8(GAYLE_INTREQ);
    io_write8(GAYLE_INTREQ, GAYLE_IRQ_ACK);
    gayle_inten_set(GAYLE_IRQ_CARD);
    card_owned = true;
    return 0;
}

int apne_probe_entry(netdevice* dev) {
    if (card_owned) return -ENODEV;
    dev->owner = nullptr;
    if (!(amiga_hw_present & PCMCIA)) return -ENODEV;
    printk("Looking for PCMCIA ethernet card : ");
    if (!(io_read8(GAYLE_CARDSTATUS) & GAYLE_CARD_PRESENT)) {
        printk("NO PCMCIA card inserted\n");
        return -ENODEV;
    }
    // The card's interrupt stays off while its tuples are read.
    gayle_inten_clear(GAYLE_IRQ_CARD);
    u8 funcid[8];
    if (pcmcia_copy_tuple(CISTPL_FUNCID, funcid, sizeof funcid) < 3 || funcid[2] != FUNCID_NETWORK) {
        printk("not an ethernet card\n");
        return -ENODEV;
    }
    printk("ethernet PCMCIA card inserted\n");
    if (!apne_pcmcia_config()) return -ENODEV;
    return apne_probe_card(dev, IO_BASE);
}

void apne_irq_handler(int irq, void* dev_id, exception_frame* regs) {
    if (!(io_read8(GAYLE_INTEN) & GAYLE_IRQ_CARD)) return;
    if (!(io_read8(GAYLE_INTREQ) & GAYLE_IRQ_CARD)) {
        io_write8(GAYLE_INTREQ, GAYLE_IRQ_ACK);
        return;
    }
    gayle_inten_clear(GAYLE_IRQ_CARD);
    ei_interrupt(irq, dev_id, regs);
    (void)io_read8(GAYLE_INTREQ);
    io_write8(GAYLE_INTREQ, GAYLE_IRQ_ACK);
    gayle_inten_set(GAYLE_IRQ_CARD);
}

}  // extern "C"
