// The 8390 core. Everything that touches the chip from process context runs with processor
// interrupts masked; the transmit path masks the chip's own interrupts (IMR) while a board
// operation copies a frame in, and the interrupt handler stays out while it does.
#include "drivers/net/8390.h"
#include <tavek/dev_mcast.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <asm/system.h>

namespace {

void ei_receive(netdevice* dev);
void ei_rx_overrun(netdevice* dev);
void ei_tx_intr(netdevice* dev);
void ei_tx_err(netdevice* dev);
void do_set_multicast_list(netdevice* dev);

// The overrun recovery waits this long for the chip to stop (at least 10 ms).
constexpr unsigned long overrun_wait_ticks = (HZ + 99) / 100 + 1;

void fold_counters(netdevice* dev, ei_private* ei) {
    ei->stat.rx_frame_errors += ei_inb(dev, EN0_COUNTER0);
    ei->stat.rx_crc_errors += ei_inb(dev, EN0_COUNTER1);
    ei->stat.rx_missed_errors += ei_inb(dev, EN0_COUNTER2);
}

// Ethernet CRC-32 as the chip's hash uses it: bytes least significant bit first, shifted
// left, no final inversion.
u32 ether_crc(const u8* p, int length) {
    u32 crc = 0xffffffffu;
    while (--length >= 0) {
        u8 octet = *p++;
        for (int bit = 0; bit < 8; bit++, octet >>= 1)
            crc = (crc << 1) ^ ((((crc >> 31) ^ octet) & 1) ? 0x04c11db7u : 0);
    }
    return crc;
}

void make_mc_bits(u8* bits, netdevice* dev) {
    for (dev_mc_entry* m = dev->mc_list; m; m = m->next) {
        if (m->address_length != 6) {
            printk("<6>%s: invalid multicast address length given.\n", dev->name);
            continue;
        }
        u32 crc = ether_crc(m->address, 6);
        bits[crc >> 29] |= u8(1u << ((crc >> 26) & 7));
    }
}

void do_set_multicast_list(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
        memset(ei->mcfilter, 0, 8);
        if (dev->mc_list) make_mc_bits(ei->mcfilter, dev);
    } else {
        memset(ei->mcfilter, 0xff, 8);
    }
    if (netif_running(dev)) ei_outb(dev, EN0_RXCR, E8390_RXCONFIG);
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE1);
    for (int i = 0; i < 8; i++) ei_outb(dev, EN1_MULT + i, ei->mcfilter[i]);
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0);
    if (dev->flags & IFF_PROMISC) ei_outb(dev, EN0_RXCR, 0x1c);
    else if ((dev->flags & IFF_ALLMULTI) || dev->mc_list) ei_outb(dev, EN0_RXCR, 0x0c);
    else ei_outb(dev, EN0_RXCR, 0x04);
}

void ei_tx_intr(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    int status = ei_inb(dev, EN0_TSR);
    ei_outb(dev, EN0_ISR, ENISR_TX);
    ei->txqueue--;
    if (ei->tx1 < 0) {
        if (ei->lasttx != 1 && ei->lasttx != -1)
            printk("<3>%s: bogus last_tx_buffer %d, tx1=%d.\n", ei->name, ei->lasttx, ei->tx1);
        ei->tx1 = 0;
        if (ei->tx2 > 0) {
            ei->txing = 1;
            trigger_send(dev, ei->tx2, ei->tx_start_page + 6);
            dev->last_tx_time = u32(jiffies);
            ei->tx2 = -1;
            ei->lasttx = 2;
        } else {
            ei->lasttx = 20;
            ei->txing = 0;
        }
    } else if (ei->tx2 < 0) {
        if (ei->lasttx != 2 && ei->lasttx != -2)
            printk("%s: bogus last_tx_buffer %d, tx2=%d.\n", ei->name, ei->lasttx, ei->tx2);
        ei->tx2 = 0;
        if (ei->tx1 > 0) {
            ei->txing = 1;
            trigger_send(dev, ei->tx1, ei->tx_start_page);
            dev->last_tx_time = u32(jiffies);
            ei->tx1 = -1;
            ei->lasttx = 1;
        } else {
            ei->lasttx = 10;
            ei->txing = 0;
        }
    }
    if (status & ENTSR_COL) ei->stat.collisions++;
    if (status & ENTSR_PTX) {
        ei->stat.tx_packets++;
    } else {
        ei->stat.tx_errors++;
        if (status & ENTSR_ABT) {
            ei->stat.tx_aborted_errors++;
            ei->stat.collisions += 16;
        }
        if (status & ENTSR_CRS) ei->stat.tx_carrier_errors++;
        if (status & ENTSR_FU) ei->stat.tx_fifo_errors++;
        if (status & ENTSR_CDH) ei->stat.tx_heartbeat_errors++;
        if (status & ENTSR_OWC) ei->stat.tx_window_errors++;
    }
    netif_wake_queue(dev);
}

void ei_tx_err(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    u8 txsr = ei_inb(dev, EN0_TSR);
    ei_outb(dev, EN0_ISR, ENISR_TX_ERR);
    if (txsr & (ENTSR_ABT | ENTSR_FU)) {
        ei_tx_intr(dev);
        return;
    }
    ei->stat.tx_errors++;
    if (txsr & ENTSR_CRS) ei->stat.tx_carrier_errors++;
    if (txsr & ENTSR_CDH) ei->stat.tx_heartbeat_errors++;
    if (txsr & ENTSR_OWC) ei->stat.tx_window_errors++;
}

void ei_receive(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    const u8 num_rx_pages = u8(ei->stop_page - ei->rx_start_page);
    for (int rx_pkt_count = 0; rx_pkt_count < 9; rx_pkt_count++) {
        ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE1);
        u8 rxing_page = ei_inb(dev, EN1_CURPAG);
        ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0);
        u8 this_frame = u8(ei_inb(dev, EN0_BOUNDARY) + 1);
        if (this_frame >= ei->stop_page) this_frame = ei->rx_start_page;
        if (this_frame != ei->current_page && (this_frame != 0 || rxing_page != 0xff))
            printk("<3>%s: mismatched read page pointers %2x vs %2x.\n", dev->name, this_frame,
                   ei->current_page);
        if (this_frame == rxing_page) break;

        e8390_pkt_hdr rx_frame;
        ei->get_8390_hdr(dev, &rx_frame, this_frame);
        int pkt_len = rx_frame.count - 4;
        u8 next_frame = u8(this_frame + 1 + ((pkt_len + 4) >> 8));
        if (rx_frame.next != next_frame && rx_frame.next != u8(next_frame + 1) &&
            rx_frame.next != u8(next_frame - num_rx_pages) && rx_frame.next != u8(next_frame + 1 - num_rx_pages)) {
            ei->current_page = rxing_page;
            ei_outb(dev, EN0_BOUNDARY, u8(ei->current_page - 1));
            ei->stat.rx_errors++;
            continue;
        }
        if (pkt_len < 60 || pkt_len > 1518) {
            printk("<7>%s: bogus packet size: %d, status=%#2x nxpg=%#2x.\n", dev->name, rx_frame.count,
                   rx_frame.status, rx_frame.next);
            ei->stat.rx_errors++;
            ei->stat.rx_length_errors++;
        } else if ((rx_frame.status & 0x0f) == ENRSR_RXOK) {
            sk_buff* skb = alloc_skb(unsigned(pkt_len) + 18, gfp_atomic);
            if (!skb) {
                ei->stat.rx_dropped++;
                break;
            }
            skb_reserve_room(skb, 16);
            skb_reserve_room(skb, 2);
            skb->device = dev;
            skb_grow_tail(skb, unsigned(pkt_len));
            ei->block_input(dev, pkt_len, skb, this_frame * 256 + int(sizeof(rx_frame)));
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            dev->last_rx_time = u32(jiffies);
            ei->stat.rx_packets++;
            ei->stat.rx_bytes += u32(pkt_len);
            if (rx_frame.status & ENRSR_PHY) ei->stat.multicast++;
        } else {
            printk("<7>%s: bogus packet: status=%#2x nxpg=%#2x size=%d\n", dev->name, rx_frame.status,
                   rx_frame.next, rx_frame.count);
            ei->stat.rx_errors++;
            if (rx_frame.status & ENRSR_FO) ei->stat.rx_fifo_errors++;
        }
        next_frame = rx_frame.next;
        if (next_frame >= ei->stop_page) {
            printk("%s: next frame inconsistency, %#2x\n", dev->name, next_frame);
            next_frame = ei->rx_start_page;
        }
        ei->current_page = next_frame;
        ei_outb(dev, EN0_BOUNDARY, u8(next_frame - 1));
    }
    ei_outb(dev, EN0_ISR, ENISR_RX | ENISR_RX_ERR);
}

// The second half of the overrun recovery, once the chip has had its time to stop: empty the
// ring in loopback, clear the overrun and go on, resending what the stop cut short.
void ei_overrun_done(unsigned long data) {
    auto* dev = reinterpret_cast<netdevice*>(data);
    ei_private* ei = ei_priv(dev);
    irq_save_guard masked;
    // A frame being copied into the card has the data port: come back when it is done.
    if (ei->irqlock || ei->dmaing) {
        mod_timer(&ei->overrun_timer, jiffies + 1);
        return;
    }
    ei->recovering = 0;
    ei_outb(dev, EN0_RCNTLO, 0);
    ei_outb(dev, EN0_RCNTHI, 0);
    ei_outb(dev, EN0_TXCR, E8390_TXOFF);
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
    ei_receive(dev);
    ei_outb(dev, EN0_ISR, ENISR_OVER);
    ei_outb(dev, EN0_TXCR, E8390_TXCONFIG);
    if (ei->overrun_resend) ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_START | E8390_TRANS);
    ei_outb(dev, EN0_IMR, ENISR_ALL);
    netif_wake_queue(dev);
}

// The chip stops, and its interrupts stay off, for the wait; a timer finishes the recovery
// rather than holding the processor for 10 ms in the interrupt handler.
void ei_rx_overrun(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    u8 was_txing = ei_inb(dev, E8390_CMD) & E8390_TRANS;
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_STOP);
    ei->stat.rx_over_errors++;
    ei_outb(dev, EN0_IMR, 0);
    ei->overrun_resend = was_txing && !(ei_inb(dev, EN0_ISR) & (ENISR_TX | ENISR_TX_ERR));
    ei->recovering = 1;
    init_timer(&ei->overrun_timer);
    ei->overrun_timer.function = ei_overrun_done;
    ei->overrun_timer.data = reinterpret_cast<unsigned long>(dev);
    ei->overrun_timer.expires = jiffies + overrun_wait_ticks;
    add_timer(&ei->overrun_timer);
}

}  // namespace

extern "C" {

int ethdev_init(netdevice* dev) {
    if (!dev->priv) {
        dev->priv = kmalloc(sizeof(ei_private), gfp_kernel);
        if (!dev->priv) return -ENOMEM;
        memset(dev->priv, 0, sizeof(ei_private));
    }
    dev->transmit = ei_transmit;
    dev->get_stats = ei_get_stats;
    dev->set_multicast_list = ei_set_multicast;
    ether_setup(dev);
    return 0;
}

void NS8390_init(netdevice* dev, int startp) {
    ei_private* ei = ei_priv(dev);
    u8 endcfg = ei->word16 ? (0x48 | 0x01 | (ei->bigendian ? 0x02 : 0)) : 0x48;
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_STOP);
    ei_outb(dev, EN0_DCFG, endcfg);
    ei_outb(dev, EN0_RCNTLO, 0);
    ei_outb(dev, EN0_RCNTHI, 0);
    ei_outb(dev, EN0_RXCR, E8390_RXOFF);
    ei_outb(dev, EN0_TXCR, E8390_TXOFF);
    ei_outb(dev, EN0_TPSR, ei->tx_start_page);
    ei->tx1 = ei->tx2 = 0;
    ei_outb(dev, EN0_STARTPG, ei->rx_start_page);
    ei_outb(dev, EN0_BOUNDARY, u8(ei->stop_page - 1));
    ei->current_page = ei->rx_start_page;
    ei_outb(dev, EN0_STOPPG, ei->stop_page);
    ei_outb(dev, EN0_ISR, 0xff);
    ei_outb(dev, EN0_IMR, 0);
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE1 | E8390_STOP);
    for (int i = 0; i < 6; i++) {
        ei_outb(dev, EN1_PHYS + i, dev->hw_addr[i]);
        if (ei_inb(dev, EN1_PHYS + i) != dev->hw_addr[i]) printk("<3>Hw. address read/write mismap %d\n", i);
    }
    ei_outb(dev, EN1_CURPAG, ei->rx_start_page);
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_STOP);
    netif_start_queue(dev);
    ei->tx1 = ei->tx2 = 0;
    ei->txing = 0;
    if (startp) {
        ei_outb(dev, EN0_ISR, 0xff);
        ei_outb(dev, EN0_IMR, ENISR_ALL);
        ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
        ei_outb(dev, EN0_TXCR, E8390_TXCONFIG);
        ei_outb(dev, EN0_RXCR, E8390_RXCONFIG);
        do_set_multicast_list(dev);
    }
}

int ei_open(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    if (!ei) {
        printk("<0>%s: ei_open passed a non-existent device!\n", dev->name);
        return -ENXIO;
    }
    if (!dev->tx_timeout) dev->tx_timeout = ei_tx_timeout;
    if (dev->watchdog_ticks <= 0) dev->watchdog_ticks = 20;
    {
        irq_save_guard masked;
        NS8390_init(dev, 1);
        netif_start_queue(dev);
    }
    ei->irqlock = 0;
    return 0;
}

int ei_close(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    {
        irq_save_guard masked;
        // A recovery still waiting would start the chip again after the stop.
        if (ei->recovering) del_timer(&ei->overrun_timer), ei->recovering = 0;
        NS8390_init(dev, 0);
    }
    netif_stop_queue(dev);
    return 0;
}

void trigger_send(netdevice* dev, unsigned length, int start_page) {
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0);
    if (ei_inb(dev, E8390_CMD) & E8390_TRANS) {
        printk("<4>%s: trigger_send() called with the transmitter busy.\n", dev->name);
        return;
    }
    ei_outb(dev, EN0_TCNTLO, u8(length & 0xff));
    ei_outb(dev, EN0_TCNTHI, u8(length >> 8));
    ei_outb(dev, EN0_TPSR, u8(start_page));
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_TRANS | E8390_START);
}

int ei_transmit(sk_buff* skb, netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    const int length = int(skb->length);
    const int send_length = length < 60 ? 60 : length;
    int output_page;
    // A frame longer than its transmit buffer would run into the other one or the ring.
    if (length > TX_PAGES / 2 * 256) {
        ei->stat.tx_errors++;
        ei->stat.tx_dropped++;
        kfree_skb(skb);
        return 0;
    }
    {
        irq_save_guard masked;
        // The chip stays stopped while an overrun is recovered: the frame waits for the wake.
        if (ei->recovering) {
            netif_stop_queue(dev);
            return 1;
        }
        // The chip's own interrupts stay off while its memory is written; the shared line
        // stays on for every other board and the CIA.
        ei_outb(dev, EN0_IMR, 0);
        ei->irqlock = 1;
    }
    if (ei->tx1 == 0) {
        output_page = ei->tx_start_page;
        ei->tx1 = s16(send_length);
        if (ei->tx2 > 0)
            printk("<7>%s: idle transmitter tx2=%d, lasttx=%d, txing=%d.\n", dev->name, ei->tx2, ei->lasttx, ei->txing);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_start_page + TX_PAGES / 2;
        ei->tx2 = s16(send_length);
        if (ei->tx1 > 0)
            printk("<7>%s: idle transmitter, tx1=%d, lasttx=%d, txing=%d.\n", dev->name, ei->tx1, ei->lasttx,
                   ei->txing);
    } else {
        printk("<7>%s: No Tx buffers free! tx1=%d tx2=%d last=%d\n", dev->name, ei->tx1, ei->tx2, ei->lasttx);
        irq_save_guard masked;
        ei->irqlock = 0;
        netif_stop_queue(dev);
        if (!ei->recovering) ei_outb(dev, EN0_IMR, ENISR_ALL);
        ei->stat.tx_errors++;
        return 1;
    }
    // A short frame goes out padded with zeros, not with what an earlier frame left in the
    // card's buffer.
    u8 padded[60];
    const u8* data = skb->data;
    int copy = length;
    if (length < send_length) {
        memcpy(padded, skb->data, size_t(length));
        memset(padded + length, 0, size_t(send_length - length));
        data = padded;
        copy = send_length;
    }
    ei->block_output(dev, copy, data, output_page);
    {
        irq_save_guard masked;
        if (!ei->txing) {
            ei->txing = 1;
            trigger_send(dev, unsigned(send_length), output_page);
            dev->last_tx_time = u32(jiffies);
            if (output_page == ei->tx_start_page) {
                ei->tx1 = -1;
                ei->lasttx = -1;
            } else {
                ei->tx2 = -1;
                ei->lasttx = -2;
            }
        } else {
            ei->txqueue++;
        }
        if (ei->tx1 && ei->tx2) netif_stop_queue(dev);
        else netif_start_queue(dev);
        ei->irqlock = 0;
        if (!ei->recovering) ei_outb(dev, EN0_IMR, ENISR_ALL);
    }
    kfree_skb(skb);
    ei->stat.tx_bytes += u32(send_length);
    return 0;
}

void ei_tx_timeout(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    int txsr, isr;
    ei->stat.tx_errors++;
    {
        irq_save_guard masked;
        txsr = ei_inb(dev, EN0_TSR);
        isr = ei_inb(dev, EN0_ISR);
    }
    printk("<7>%s: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d.\n", dev->name,
           (txsr & ENTSR_ABT) ? "excess collisions." : isr ? "lost interrupt?" : "cable problem?", txsr, isr,
           int(jiffies - dev->last_tx_time));
    // The chip's interrupts, not the shared line, are held off for the restart; the reset's
    // wait counts ticks, so the processor's stay on.
    {
        irq_save_guard masked;
        if (ei->recovering) del_timer(&ei->overrun_timer), ei->recovering = 0;
        ei_outb(dev, EN0_IMR, 0);
        ei->irqlock = 1;
    }
    ei->reset_8390(dev);
    {
        irq_save_guard masked;
        NS8390_init(dev, 1);
        ei->irqlock = 0;
    }
    netif_wake_queue(dev);
    // The restart has already opened the queue, so the wake alone finds nothing to do: run it,
    // or what the scheduler held through the hang waits for the next frame sent.
    netif_schedule(dev);
}

void ei_interrupt(int irq, void* dev_id, exception_frame*) {
    auto* dev = static_cast<netdevice*>(dev_id);
    if (!dev) {
        printk("net_interrupt(): irq %d for unknown device.\n", irq);
        return;
    }
    ei_private* ei = ei_priv(dev);
    // The line is shared: while the transmit path or the overrun recovery has the chip's
    // interrupts masked, whatever it has pending waits for them to be unmasked.
    if (ei->irqlock || ei->recovering) return;
    ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0);
    int interrupts, nr_serviced = 0;
    // The reset bit is the chip's state, not a request: on a shared line a stopped chip that
    // shows only it has nothing pending.
    while ((interrupts = ei_inb(dev, EN0_ISR) & ~ENISR_RESET) != 0 && ++nr_serviced < 12) {
        if (!netif_running(dev)) {
            printk("<4>%s: interrupt from stopped card\n", dev->name);
            ei_outb(dev, EN0_ISR, u8(interrupts));
            interrupts = 0;
            break;
        }
        if (interrupts & ENISR_OVER) {
            ei_rx_overrun(dev);
            return;
        }
        if (interrupts & (ENISR_RX | ENISR_RX_ERR)) ei_receive(dev);
        if (interrupts & ENISR_TX) ei_tx_intr(dev);
        else if (interrupts & ENISR_TX_ERR) ei_tx_err(dev);
        if (interrupts & ENISR_COUNTERS) {
            fold_counters(dev, ei);
            ei_outb(dev, EN0_ISR, ENISR_COUNTERS);
        }
        if (interrupts & ENISR_RDC) ei_outb(dev, EN0_ISR, ENISR_RDC);
        ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
    }
    if (interrupts && nr_serviced >= 12) {
        ei_outb(dev, E8390_CMD, E8390_NODMA | E8390_PAGE0 | E8390_START);
        if (interrupts != 0xff) printk("<4>%s: Too much work at interrupt, status %#2.2x\n", dev->name, interrupts);
        ei_outb(dev, EN0_ISR, ENISR_ALL);
    }
}

netdev_stats* ei_get_stats(netdevice* dev) {
    ei_private* ei = ei_priv(dev);
    if (!netif_running(dev)) return &ei->stat;
    irq_save_guard masked;
    fold_counters(dev, ei);
    return &ei->stat;
}

void ei_set_multicast(netdevice* dev) {
    irq_save_guard masked;
    do_set_multicast_list(dev);
}

}  // extern "C"

EXPORT_SYMBOL(ethdev_init);
EXPORT_SYMBOL(NS8390_init);
EXPORT_SYMBOL(ei_open);
EXPORT_SYMBOL(ei_close);
EXPORT_SYMBOL(ei_tx_timeout);
EXPORT_SYMBOL(ei_interrupt);
