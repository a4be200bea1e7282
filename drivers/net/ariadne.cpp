// The Ariadne Zorro II Ethernet board: an Am79C960 with its rings and buffers at fixed places
// in the board's 32 KB of RAM (the chip's addresses 0x8000-0xffff) and loaded straight into
// its CSRs, no initialisation block. The register ports are wired byte-swapped: every 16-bit
// value crosses with its bytes exchanged, and the descriptors are the chip's little-endian words.
#include "drivers/net/ariadne.h"
#include "drivers/net/lance_ram.h"
#include <tavek/errno.h>
#include <tavek/etherdevice.h>
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <amiga/amigaints.h>
#include <asm/system.h>

// Boards are claimed by the probe, which fills in each device's methods; open then identifies the
// chip, loads its registers and starts it. Transmit copies a frame into board RAM and gives its
// descriptor to the chip, while the interrupt handler passes received frames up and reclaims
// finished transmit descriptors. The OWN flag settles who may touch a descriptor: the chip while
// it is set, the driver once it is clear. Ring setup rewinds the descriptors and the private
// counters together, so its callers stop the chip first. Registers are reached through one select
// port, whose setting is state the methods share.
struct exception_frame;

namespace {

using namespace lance_csr0;

constexpr u32 ARIADNE_ID = 0x0877c900;
// The claimed block ends exactly after the last port: IDP at 0x16 plus its two bytes makes 0x18,
// or 24.
constexpr u32 BLOCK_OFFSET = 0x0360, BLOCK_SIZE = 24, RAM_OFFSET = 0x8000, RAM_SIZE = 0x8000;
constexpr u32 RDP = 0x10, RAP = 0x12, RESET = 0x14, IDP = 0x16;
constexpr int TX_RING = 5, RX_RING = 16;
constexpr u32 BUFFER_SIZE = 1520;
// Offsets from the start of board RAM. Five 8-byte descriptors end at 0x28, sixteen more at 0xa8,
// five 1520-byte buffers at 0x1e58, and sixteen more at 0x7d58, inside the 0x8000 bytes. Open
// repeats the ring offsets and lengths as literal register values, so a change here must be made
// there too.
constexpr u32 TX_DESC = 0x0000, RX_DESC = 0x0028, TX_BUF = 0x00a8, RX_BUF = 0x1e58;
static_assert(RX_DESC == TX_DESC + 8 * TX_RING && TX_BUF == RX_DESC + 8 * RX_RING);
static_assert(RX_BUF == TX_BUF + TX_RING * BUFFER_SIZE && RX_BUF + RX_RING * BUFFER_SIZE <= RAM_SIZE);

// Receive and transmit flags reuse the same bits: 0x10 is R_OFLO in a receive descriptor and
// T_MORE in a transmit one, so a flags byte means nothing without knowing its ring.
enum : u8 { OWN = 0x80, D_ERR = 0x40, R_FRAM = 0x20, R_OFLO = 0x10, R_CRC = 0x08, R_BUFF = 0x04,
            T_MORE = 0x10, T_ONE = 0x08, STP = 0x02, ENP = 0x01 };
enum : u16 { T_UFLO = 0x4000, T_LCOL = 0x1000, T_LCAR = 0x0800, T_RTRY = 0x0400 };

// The shift is done in int and the cast drops the excess: 0x1234 gives 0x123412, cut to 0x3412.
u16 swab16(u16 v) { return u16(v << 8 | v >> 8); }

}  // namespace



namespace {

ariadne_private* priv_of(netdevice* dev) { return static_cast<ariadne_private*>(dev->priv); }

// The ports, in the chip's own values.
void port_write(netdevice* dev, u32 port, u16 v) { zorro_write16(dev->io_base + port, swab16(v)); }
u16 port_read(netdevice* dev, u32 port) { return swab16(zorro_read16(dev->io_base + port)); }
// The register stays selected afterwards, so a bare RDP access reaches whichever one was chosen
// last.
void write_csr(netdevice* dev, u16 n, u16 v) {
    port_write(dev, RAP, n);
    port_write(dev, RDP, v);
}
u16 read_csr(netdevice* dev, u16 n) {
    port_write(dev, RAP, n);
    return port_read(dev, RDP);
}
void write_bcr(netdevice* dev, u16 n, u16 v) {
    port_write(dev, RAP, n);
    port_write(dev, IDP, v);
}

// A descriptor: the chip's words 0-3, with the flags the high byte of word 1 (its fourth byte).
u16 desc_word(u32 d, int i) { return swab16(zorro_read16(d + 2 * u32(i))); }
void set_desc_word(u32 d, int i, u16 v) { zorro_write16(d + 2 * u32(i), swab16(v)); }
// Word 1 is stored low byte first, so 0x8000 lies in memory as 00 80 and the byte at d + 3 reads
// 0x80, which is OWN. A byte access changes the flags without disturbing the address bits beside
// them.
u8 flags_of(u32 d) { return zorro_read8(d + 3); }
void set_flags(u32 d, u8 f) { zorro_write8(d + 3, f); }

// The first transmit buffer, 0xa8 into the RAM, becomes 0x80a8 for the chip.
u32 chip_address(netdevice* dev, u32 kernel) { return kernel - dev->shm_start + RAM_OFFSET; }

// Leaves the queue stopped, so the caller must open it again. Frames still waiting in either ring
// are forgotten.
void ariadne_ring_setup(netdevice* dev) {
    ariadne_private* lp = priv_of(dev);
    netif_stop_queue(dev);
    lp->tx_full = 0;
    lp->cur_tx = lp->cur_rx = lp->dirty_tx = 0;
    for (int i = 0; i < TX_RING; i++) {
        const u32 d = dev->shm_start + TX_DESC + 8 * u32(i), b = dev->shm_start + TX_BUF + BUFFER_SIZE * u32(i);
        const u32 a = chip_address(dev, b);
        // A free descriptor carries no flags: the transmit path reads any flag as still in use.
        set_desc_word(d, 0, u16(a));
        set_desc_word(d, 1, u16((a >> 16) & 0xff));
        // The chip takes buffer sizes as negative counts: -1520 is stored as 0xfa10.
        set_desc_word(d, 2, u16(-int(BUFFER_SIZE)));
        set_desc_word(d, 3, 0);
        lp->tx_ring[i] = d;
        lp->tx_buff[i] = b;
    }
    for (int i = 0; i < RX_RING; i++) {
        const u32 d = dev->shm_start + RX_DESC + 8 * u32(i), b = dev->shm_start + RX_BUF + BUFFER_SIZE * u32(i);
        const u32 a = chip_address(dev, b);
        set_desc_word(d, 0, u16(a));
        // Receive descriptors start out owned by the chip, since an empty buffer is its to fill.
        set_desc_word(d, 1, u16(OWN << 8 | ((a >> 16) & 0xff)));
        set_desc_word(d, 2, u16(-int(BUFFER_SIZE)));
        set_desc_word(d, 3, 0);
        lp->rx_ring[i] = d;
        lp->rx_buff[i] = b;
    }
}

void ariadne_receive(netdevice* dev) {
    ariadne_private* lp = priv_of(dev);
    int entry = lp->cur_rx % RX_RING;
    // One pass over the ring at most.
    for (int seen = 0; seen < RX_RING && !(flags_of(lp->rx_ring[entry]) & OWN); seen++) {
        const u32 d = lp->rx_ring[entry];
        const u8 status = flags_of(d);
        // Only a frame that starts and ends in this buffer with no error flag is accepted. Errors
        // are counted in full on the frame's last buffer, the one with ENP, so a frame spread over
        // several buffers counts once in rx_errors.
        if (status != (STP | ENP)) {
            if (status & ENP) lp->stats.rx_errors++;
            if (status & R_FRAM) lp->stats.rx_frame_errors++;
            if (status & R_OFLO) lp->stats.rx_over_errors++;
            if (status & R_CRC) lp->stats.rx_crc_errors++;
            if (status & R_BUFF) lp->stats.rx_fifo_errors++;
            set_flags(d, u8(status & (STP | ENP)));
        } else {
            // The chip's count: it must cover a link header and fit the buffer it names.
            const unsigned len = desc_word(d, 3) & 0xfff;
            if (len < ETH_HLEN || len > BUFFER_SIZE) {
                lp->stats.rx_length_errors++;
                lp->stats.rx_errors++;
            } else {
                // The extra 18 bytes are the headroom reserved below, 16 and then 2. With the
                // 14-byte link header after them, the network header starts at offset 32.
                sk_buff* skb = alloc_skb(len + 18, gfp_atomic);
                if (!skb) {
                    printk("%s: Memory squeeze, deferring packet.\n", dev->name);
                    int i = 0;
                    // Counts the descriptors from this one on that wait for the driver. If the
                    // chip still owns one of the first 15, the frame stays in place for a later
                    // interrupt; otherwise the ring is nearly full, and this frame is dropped to
                    // give the chip a buffer.
                    for (; i < RX_RING - 1; i++)
                        if (flags_of(lp->rx_ring[(entry + i) % RX_RING]) & OWN) break;
                    if (i >= RX_RING - 1) {
                        lp->stats.rx_dropped++;
                        set_flags(d, OWN);
                        lp->cur_rx++;
                    }
                    break;
                }
                skb_reserve_room(skb, 16);
                skb_reserve_room(skb, 2);
                skb->device = dev;
                copy_from_board(skb_grow_tail(skb, len), lp->rx_buff[entry], len);
                skb->protocol = eth_type_trans(skb, dev);
                netif_rx(skb);
                dev->last_rx_time = u32(jiffies);
                lp->stats.rx_packets++;
                lp->stats.rx_bytes += len;
            }
        }
        // Returned only after the copy, because the chip may overwrite the buffer as soon as OWN
        // is set.
        set_flags(d, u8(flags_of(d) | OWN));
        entry = ++lp->cur_rx % RX_RING;
    }
    lp->cur_rx %= RX_RING;
}

// Takes back transmit descriptors in the order they were queued and stops at the first one the
// chip still owns.
void reclaim(netdevice* dev) {
    ariadne_private* lp = priv_of(dev);
    int dirty = lp->dirty_tx;
    while (dirty < lp->cur_tx) {
        const u32 d = lp->tx_ring[dirty % TX_RING];
        const u8 status = flags_of(d);
        if (status & OWN) break;
        // Transmit takes any leftover flag to mean a busy descriptor, so all are cleared; the
        // tests below use the saved status.
        set_flags(d, 0);
        if (status & D_ERR) {
            const u16 err = desc_word(d, 3);
            lp->stats.tx_errors++;
            if (err & T_RTRY) lp->stats.tx_aborted_errors++;
            if (err & T_LCAR) lp->stats.tx_carrier_errors++;
            if (err & T_LCOL) lp->stats.tx_window_errors++;
            if (err & T_UFLO) {
                lp->stats.tx_fifo_errors++;
                printk("%s: Tx FIFO error! Status %4.4x.\n", dev->name, read_csr(dev, 0));
                write_csr(dev, 0, STRT);
            }
        } else {
            if (status & (T_MORE | T_ONE)) lp->stats.collisions++;
            lp->stats.tx_packets++;
        }
        dirty++;
    }
    if (lp->cur_tx - dirty > TX_RING - 1) {
        printk("out-of-sync dirty pointer, %d vs. %d, full=%d.\n", dirty, lp->cur_tx, lp->tx_full);
        dirty += TX_RING;
    }
    // The queue reopens once at most two frames are outstanding: with cur_tx at 7, dirty must have
    // reached 5.
    if (lp->tx_full && netif_queue_stopped(dev) && dirty > lp->cur_tx - 3) {
        lp->tx_full = 0;
        netif_wake_queue(dev);
    }
    lp->dirty_tx = dirty;
}

void ariadne_interrupt(int, void* dev_id, exception_frame*) {
    auto* dev = static_cast<netdevice*>(dev_id);
    if (!dev) {
        printk("ariadne_interrupt(): irq for unknown device.\n");
        return;
    }
    ariadne_private* lp = priv_of(dev);
    port_write(dev, RAP, 0);
    // The interrupt line is shared, so a chip with nothing pending is left alone.
    if (!(port_read(dev, RDP) & INTR)) return;
    u16 csr0 = port_read(dev, RDP);
    for (int pass = 0; pass < 10 && (csr0 & (ERR | RINT | TINT)); pass++) {
        // Writing the pending bits back clears them, and leaving out INEA keeps the chip's
        // interrupt off during the work. Clearing comes before servicing, so a frame that arrives
        // meanwhile sets its bit again and is seen by the next read.
        port_write(dev, RDP, u16(csr0 & ~(INEA | TDMD | STOP | STRT | INIT)));
        if (csr0 & RINT) ariadne_receive(dev);
        if (csr0 & TINT) reclaim(dev);
        if (csr0 & BABL) lp->stats.tx_errors++;
        if (csr0 & MISS) lp->stats.rx_errors++;
        if (csr0 & MERR) {
            printk("%s: Bus master arbitration failure, status %4.4x.\n", dev->name, csr0);
            write_csr(dev, 0, STRT);
        }
        // The calls above may have selected another register, so CSR0 is chosen again.
        port_write(dev, RAP, 0);
        csr0 = port_read(dev, RDP);
    }
    port_write(dev, RAP, 0);
    // RINT and TINT are left out on purpose: one that is still pending after the tenth pass is not
    // lost, but raises the interrupt again once INEA is on.
    port_write(dev, RDP, BABL | CERR | MISS | MERR | IDON | INEA);
}

}  // namespace

extern "C" {

void ariadne_copy_words(u32 destination, const u8* source, unsigned count) {
    copy_to_board(destination, source, count);
}

int ariadne_open(netdevice* dev) {
    (void)port_read(dev, RESET);
    // The setup registers are loaded with the chip stopped; STRT is written last, when the rings
    // and the handler are ready.
    write_csr(dev, 0, STOP);
    const u32 id = read_csr(dev, 88) | u32(read_csr(dev, 89)) << 16;
    if ((id & 0xfff) != 0x003) {
        printk("ariadne_open: Couldn't find AMD Ethernet Chip\n");
        return -EAGAIN;
    }
    if (((id >> 12) & 0xffff) != 0x0003) {
        printk("ariadne_open: Couldn't find Am79C960 (Wrong part number = %ld)\n", long((id >> 12) & 0xffff));
        return -EAGAIN;
    }
    ariadne_ring_setup(dev);
    write_csr(dev, 3, 0x0000);
    write_csr(dev, 4, 0x1915);
    for (u16 n = 8; n <= 11; n++) write_csr(dev, n, 0);
    // Each register takes two address bytes, the earlier one low: an address beginning 00:60 gives
    // 0x6000 for CSR12.
    for (u16 i = 0; i < 3; i++) write_csr(dev, u16(12 + i), u16(dev->hw_addr[2 * i + 1] << 8 | dev->hw_addr[2 * i]));
    write_csr(dev, 15, 0);
    write_csr(dev, 30, 0x8000);
    write_csr(dev, 31, 0);
    // Ring bases as the chip sees them: receive at 0x8000 + 0x28 here, transmit at 0x8000 in CSR30
    // above.
    write_csr(dev, 24, 0x8028);
    write_csr(dev, 25, 0);
    // Ring lengths are negative counts as well: 0xfff0 is -16 and 0xfffb in CSR78 is -5.
    write_csr(dev, 76, 0xfff0);
    write_csr(dev, 78, 0xfffb);
    write_bcr(dev, 2, 0x0002);
    write_bcr(dev, 5, 0x0090);
    write_bcr(dev, 6, 0x0081);
    write_bcr(dev, 7, 0x0084);
    netif_start_queue(dev);
    if (int error = request_irq(IRQ_AMIGA_PORTS, ariadne_interrupt, irqf_shared, dev->name, dev)) return error;
    write_csr(dev, 0, INEA | STRT);
    return 0;
}

int ariadne_dev_close(netdevice* dev) {
    ariadne_private* lp = priv_of(dev);
    netif_stop_queue(dev);
    lp->stats.rx_missed_errors = read_csr(dev, 112);
    write_csr(dev, 0, STOP);
    free_irq(IRQ_AMIGA_PORTS, dev);
    return 0;
}

int ariadne_transmit(sk_buff* skb, netdevice* dev) {
    ariadne_private* lp = priv_of(dev);
    // Keeps the handler from moving the register selection or the ring counters halfway through.
    irq_save_guard masked;
    const int entry = lp->cur_tx % TX_RING;
    const u32 d = lp->tx_ring[entry];
    // No longer than the buffer: the wire's limit is the device layer's to keep.
    const unsigned len = skb->length < BUFFER_SIZE ? skb->length : BUFFER_SIZE;
    set_desc_word(d, 2, u16(-int(len)));
    set_desc_word(d, 3, 0);
    ariadne_copy_words(lp->tx_buff[entry], skb->data, len);
    // Passes the descriptor to the chip, so the length, the cleared status and the data must
    // already be in place.
    set_flags(d, OWN | STP | ENP);
    kfree_skb(skb);
    lp->cur_tx++;
    // Keeps the counters small without changing their distance or their slots: 7 and 5 become 2
    // and 0.
    if (lp->cur_tx >= TX_RING && lp->dirty_tx >= TX_RING) {
        lp->cur_tx -= TX_RING;
        lp->dirty_tx -= TX_RING;
    }
    // TDMD has the chip look at the ring at once; INEA is repeated because writing it as zero
    // would turn interrupts off.
    write_csr(dev, 0, INEA | TDMD);
    dev->last_tx_time = u32(jiffies);
    // Any flag on the next descriptor means the ring is full. The queue stops here because this
    // method does not test its own descriptor on entry; tx_full lets reclaim wake it.
    if (flags_of(lp->tx_ring[(entry + 1) % TX_RING])) {
        netif_stop_queue(dev);
        lp->tx_full = 1;
    }
    return 0;
}

void ariadne_transmit_timeout(netdevice* dev) {
    // Reads RDP without selecting a register, relying on CSR0 having been left selected.
    printk("<3>%s: transmit timed out, status %4.4x, resetting.\n", dev->name, port_read(dev, RDP));
    write_csr(dev, 0, STOP);
    ariadne_ring_setup(dev);
    write_csr(dev, 0, INEA | STRT);
    netif_start_queue(dev);
    netif_wake_queue(dev);
    // The queue was opened just before, so the wake alone finds nothing to do: run it, or what
    // the scheduler held through the hang waits for the next frame sent.
    netif_schedule(dev);
}

netdev_stats* ariadne_stats(netdevice* dev) {
    ariadne_private* lp = priv_of(dev);
    irq_save_guard masked;
    // The old selection is put back for code that reads RDP directly, such as the timeout message.
    const u16 saved = port_read(dev, RAP);
    // Assigned rather than added, because the chip keeps the running count.
    lp->stats.rx_missed_errors = read_csr(dev, 112);
    port_write(dev, RAP, saved);
    return &lp->stats;
}

void ariadne_set_multicast(netdevice* dev) {
    if (!netif_running(dev)) return;
    netif_stop_queue(dev);
    write_csr(dev, 0, STOP);
    ariadne_ring_setup(dev);
    if (dev->flags & IFF_PROMISC) {
        printk("%s: Promiscuous mode enabled.\n", dev->name);
        write_csr(dev, 15, 0x8000);
    } else {
        // There is no per-address filtering: a single multicast entry opens all 64 filter bits.
        const u16 filter = dev->mc_count ? 0xffff : 0x0000;
        for (u16 n = 8; n <= 11; n++) write_csr(dev, n, filter);
        write_csr(dev, 15, 0);
    }
    write_csr(dev, 0, IDON | INEA | STRT);
    netif_wake_queue(dev);
}

int ariadne_boot_probe() {
    int result = -ENODEV;
    zorro_device* z = nullptr;
    while ((z = zorro_find_device(ARIADNE_ID, z))) {
        const u32 board = z->resource.start;
        resource* block = __request_region(&iomem_resource, board + BLOCK_OFFSET, BLOCK_SIZE, "Am79C960");
        // A board whose ports or RAM are already claimed is skipped, and the search goes on to the
        // next.
        if (!block) continue;
        resource* memory = __request_region(&iomem_resource, board + RAM_OFFSET, RAM_SIZE, "RAM");
        if (!memory) {
            __release_region(&iomem_resource, board + BLOCK_OFFSET, BLOCK_SIZE);
            continue;
        }
        netdevice* dev = init_etherdev(nullptr, sizeof(ariadne_private));
        if (!dev) {
            __release_region(&iomem_resource, board + BLOCK_OFFSET, BLOCK_SIZE);
            __release_region(&iomem_resource, board + RAM_OFFSET, RAM_SIZE);
            return -ENOMEM;
        }
        dev->owner = nullptr;
        block->name = dev->name;
        memory->name = dev->name;
        ariadne_private* lp = priv_of(dev);
        lp->dev = dev;
        const u32 serial = z->rom.serial_number;
        static constexpr u8 prefix[3] = {0x00, 0x60, 0x30};
        memcpy(dev->hw_addr, prefix, 3);
        // The low three bytes of the serial number complete the address: 0x00123456 gives
        // 00:60:30:12:34:56.
        dev->hw_addr[3] = u8(serial >> 16);
        dev->hw_addr[4] = u8(serial >> 8);
        dev->hw_addr[5] = u8(serial);
        const u8* a = dev->hw_addr;
        printk("%s: Ariadne at 0x%08lx, Ethernet Address %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name,
               (unsigned long)board, a[0], a[1], a[2], a[3], a[4], a[5]);
        result = 0;
        // Regions are claimed by bus address, but the methods use the addresses amiga_io returns.
        dev->io_base = amiga_io(board + BLOCK_OFFSET);
        dev->shm_start = amiga_io(board + RAM_OFFSET);
        dev->shm_end = dev->shm_start + RAM_SIZE;
        dev->open = ariadne_open;
        dev->stop = ariadne_dev_close;
        dev->transmit = ariadne_transmit;
        dev->tx_timeout = ariadne_transmit_timeout;
        dev->watchdog_ticks = 500;
        dev->get_stats = ariadne_stats;
        dev->set_multicast_list = ariadne_set_multicast;
    }
    return result;
}

}  // extern "C"
