// The A2065 Zorro II Ethernet board, by Commodore or Ameristar: an Am7990 LANCE that finds its
// initialisation block, its descriptor rings and its buffers by itself in the board's 32 KB
// of RAM (the chip's addresses 0x8000-0xffff); the host copies frames in and out of it.
#include "drivers/net/a2065.h"
#include "drivers/net/lance_ram.h"
#include <tavek/errno.h>
#include <tavek/dev_mcast.h>
#include <tavek/etherdevice.h>
#include <tavek/initcalls.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kernel.h>
#include <tavek/skbuff.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/timer.h>
#include <tavek/zorro.h>
#include <amiga/amigaints.h>

// Drives the board by writing descriptors and frames into its RAM and steering the chip through
// one register pair. The probe claims each matching board and fills in its private state. After
// that, open, the transmit timeout, an underflow and a multicast change bring the chip up alike:
// stop it, load the CSRs, rebuild the rings, then have a2065_restart make the chip read the
// initialisation block. Transmit advances tx_new and the interrupt handler advances tx_old and
// rx_new, while the OWN bit in a descriptor says whether chip or host may touch it. The data port
// reaches whichever register was selected last, so code outside a2065_load_csrs relies on CSR0
// being selected.
struct exception_frame;

namespace {

using namespace lance_csr0;

// RAM_OFFSET is where the host finds the RAM within the board's space, LANCE_RAM where the chip
// sees the same bytes. The two are equal in number but not interchangeable.
constexpr u32 PORTS_OFFSET = 0x4000, RAM_OFFSET = 0x8000, RAM_SIZE = 0x8000, LANCE_RAM = 0x8000;
constexpr u32 RDP = 0, RAP = 2;
// The sizes must stay powers of two: the chip is given the logarithm, and the indices wrap with a
// mask of size minus one.
constexpr int LOG_RX = 4, LOG_TX = 2, RX_RING = 1 << LOG_RX, TX_RING = 1 << LOG_TX;
constexpr u32 BUFFER_SIZE = 1544;

// The initialisation block, the rings and the buffers, by their offset in board RAM.
constexpr u32 IB_MODE = 0x00, IB_PADR = 0x02, IB_FILTER = 0x08, IB_RX_PTR = 0x10, IB_RX_LEN = 0x12,
              IB_TX_PTR = 0x14, IB_TX_LEN = 0x16, RX_DESC = 0x18, TX_DESC = 0x98, RX_BUF = 0xb8,
              TX_BUF = 0x6138;
// Worked through: 0x18 + 8 * 16 = 0x98 and 0x98 + 8 * 4 = 0xb8. Changing a ring size means moving
// the offsets after it by hand, and these checks catch a miss.
static_assert(TX_DESC == RX_DESC + 8 * RX_RING && RX_BUF == TX_DESC + 8 * TX_RING);
// 0xb8 + 16 * 1544 = 0x6138, and four transmit buffers more end at 31064 of the 32768 bytes.
static_assert(TX_BUF == RX_BUF + RX_RING * BUFFER_SIZE && TX_BUF + TX_RING * BUFFER_SIZE <= RAM_SIZE);

// Descriptor flags (the high byte of word 1) and transmit status.
enum : u8 { OWN = 0x80, D_ERR = 0x40, R_FRA = 0x20, R_OFL = 0x10, R_CRC = 0x08, R_BUF = 0x04,
            T_MORE = 0x10, T_ONE = 0x08, STP = 0x02, ENP = 0x01 };
enum : u16 { T_BUF = 0x8000, T_UFL = 0x4000, T_LCOL = 0x1000, T_LCAR = 0x0800, T_RTRY = 0x0400 };

struct board_model {
    u32 id;
    u8 prefix[3];
};
constexpr board_model models[] = {
    {0x02025a00, {0x00, 0x80, 0x10}},
    {0x02027000, {0x00, 0x80, 0x10}},
    {0x041d0100, {0x00, 0x00, 0x9f}},
};

}  // namespace



namespace {

a2065_private* priv_of(netdevice* dev) { return static_cast<a2065_private*>(dev->priv); }
void rap(a2065_private* lp, u16 v) { zorro_write16(lp->ports + RAP, v); }
void rdp(a2065_private* lp, u16 v) { zorro_write16(lp->ports + RDP, v); }
u16 rdp(a2065_private* lp) { return zorro_read16(lp->ports + RDP); }

// Gives a host address. Pointers stored for the chip are built from init_block_lance instead.
u32 ram(a2065_private* lp, u32 offset) { return lp->init_block + offset; }
u32 rx_desc(a2065_private* lp, int i) { return ram(lp, RX_DESC + 8 * u32(i)); }
u32 tx_desc(a2065_private* lp, int i) { return ram(lp, TX_DESC + 8 * u32(i)); }
// Word 1 of a descriptor holds the flags in its high byte.
u8 flags_of(u32 desc) { return zorro_read8(desc + 2); }
void set_flags(u32 desc, u8 f) { zorro_write8(desc + 2, f); }
// Word 1 takes address bits 16 to 23 below the flags. It is written before the length, so an OWN
// flag is visible early; that does no harm here because the callers of a2065_init_ring have
// stopped the chip first.
void set_descriptor(u32 desc, u32 lance_addr, u8 flags, u16 length, u16 last) {
    zorro_write16(desc, u16(lance_addr));
    zorro_write16(desc + 2, u16(flags << 8 | ((lance_addr >> 16) & 0xff)));
    zorro_write16(desc + 4, length);
    zorro_write16(desc + 6, last);
}

// One slot stays empty so that a full ring differs from an empty one. With a mask of 3, old = new
// gives 3 free, old 0 and new 3 gives 0 + 3 - 3 = 0, and old 2 and new 1 gives 2 - 1 - 1 = 0.
int tx_buffs_avail(a2065_private* lp) {
    return lp->tx_old <= lp->tx_new ? lp->tx_old + lp->tx_ring_mod_mask - lp->tx_new : lp->tx_old - lp->tx_new - 1;
}

// The chip accepts CSR1 to CSR3 only while stopped, so STOP must come first. CSR1 and CSR2 take
// the low and high half of the block's chip address, and the last step selects CSR0 again for the
// code that follows.
void a2065_load_csrs(a2065_private* lp) {
    rap(lp, 1);
    rdp(lp, u16(lp->init_block_lance & 0xffff));
    rap(lp, 2);
    rdp(lp, u16(lp->init_block_lance >> 16));
    rap(lp, 3);
    rdp(lp, lp->busmaster_regval);
    rap(lp, 0);
}

// Needs a stopped chip. Frames still waiting in either ring are forgotten, the queue is left
// stopped for the caller to reopen, and the mode and filter are zeroed, so a2065_set_multicast
// writes its settings after this call.
void a2065_init_ring(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    netif_stop_queue(dev);
    lp->rx_new = lp->tx_new = lp->rx_old = lp->tx_old = 0;
    zorro_write16(ram(lp, IB_MODE), 0);
    // The chip wants each pair of address bytes swapped.
    for (int i = 0; i < 6; i += 2)
        zorro_write16(ram(lp, IB_PADR + u32(i)), u16(dev->hw_addr[i + 1] << 8 | dev->hw_addr[i]));
    for (int i = 0; i < TX_RING; i++)
        set_descriptor(tx_desc(lp, i), lp->init_block_lance + TX_BUF + BUFFER_SIZE * u32(i), 0, 0xf000, 0);
    // Receive descriptors start out owned by the chip, ready to be filled, while the transmit ones
    // above start with the host. The buffer size goes in as a two's complement: -1544 is 0xf9f8.
    for (int i = 0; i < RX_RING; i++)
        set_descriptor(rx_desc(lp, i), lp->init_block_lance + RX_BUF + BUFFER_SIZE * u32(i), OWN,
                       u16(-int(BUFFER_SIZE)), 0);
    const u32 rx = lp->init_block_lance + RX_DESC, tx = lp->init_block_lance + TX_DESC;
    zorro_write16(ram(lp, IB_RX_PTR), u16(rx));
    // The ring length travels as its logarithm in the top three bits: 4 << 13 is 0x8000 for 16
    // descriptors. The low byte holds the high part of the ring's address.
    zorro_write16(ram(lp, IB_RX_LEN), u16(lp->lance_log_rx_bufs << 13 | ((rx >> 16) & 0xff)));
    zorro_write16(ram(lp, IB_TX_PTR), u16(tx));
    zorro_write16(ram(lp, IB_TX_LEN), u16(lp->lance_log_tx_bufs << 13 | ((tx >> 16) & 0xff)));
    for (int i = 0; i < 4; i++) zorro_write16(ram(lp, IB_FILTER + 2 * u32(i)), 0);
}

// INIT makes the chip read the block from board RAM, so block and rings must be complete before
// this call. It polls at most 100 times for IDON or an error, and on failure returns -EIO with
// neither STRT nor INEA written.
int a2065_restart(a2065_private* lp) {
    rap(lp, 0);
    rdp(lp, INIT);
    int polls = 0;
    u16 csr0 = 0;
    for (; polls < 100; polls++) {
        csr0 = rdp(lp);
        if (csr0 & (IDON | ERR)) break;
    }
    if (polls == 100 || (csr0 & ERR)) {
        printk("LANCE unopened after %d ticks, csr0=%4.4x.\n", polls, csr0);
        return -EIO;
    }
    // Status bits in CSR0 are cleared by writing a one, so this acknowledges the finished
    // initialisation before interrupts are enabled.
    rdp(lp, IDON);
    rdp(lp, INEA | STRT);
    return 0;
}

void a2065_rx(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    // Acknowledged before the ring is scanned, so a frame that arrives during the scan raises a
    // new interrupt.
    rdp(lp, RINT | INEA);
    // One pass over the ring at most: a chip that hands back descriptors as fast as we take
    // them cannot keep us here.
    for (int seen = 0; seen < RX_RING; seen++) {
        const int entry = lp->rx_new;
        const u32 d = rx_desc(lp, entry);
        const u8 bits = flags_of(d);
        if (bits & OWN) break;
        // A buffer must hold a whole frame, with both start and end marks. A piece of a frame
        // spread over several buffers is counted as an error and its descriptor recycled.
        if ((bits & (STP | ENP)) != (STP | ENP)) {
            lp->stats.rx_over_errors++;
            lp->stats.rx_errors++;
        } else if (bits & D_ERR) {
            if (bits & R_BUF) lp->stats.rx_fifo_errors++;
            if (bits & R_CRC) lp->stats.rx_crc_errors++;
            if (bits & R_OFL) lp->stats.rx_over_errors++;
            if (bits & R_FRA) lp->stats.rx_frame_errors++;
            if (bits & ENP) lp->stats.rx_errors++;
        } else {
            // The count comes from the chip's descriptor: it must cover a link header and the
            // FCS, and fit the buffer.
            const int count = zorro_read16(d + 6) & 0xfff;
            if (count < int(ETH_HLEN) + 4 || count > int(BUFFER_SIZE)) {
                lp->stats.rx_length_errors++;
                lp->stats.rx_errors++;
            } else {
                // Drops the four FCS bytes: a count of 64 hands 60 bytes up.
                const int len = count - 4;
                sk_buff* skb = alloc_skb(unsigned(len) + 18, gfp_atomic);
                // The frame is lost, whatever the message says: its descriptor goes back to the
                // chip. Frames further along the ring stay there until the next receive interrupt.
                if (!skb) {
                    printk("%s: Memory squeeze, deferring packet.\n", dev->name);
                    lp->stats.rx_dropped++;
                    zorro_write16(d + 6, 0);
                    set_flags(d, OWN);
                    lp->rx_new = (entry + 1) & lp->rx_ring_mod_mask;
                    return;
                }
                // The 18 bytes of headroom match the extra in the allocation. The last two put the
                // data after the 14-byte link header on a four-byte boundary relative to the
                // buffer's start.
                skb_reserve_room(skb, 16);
                skb_reserve_room(skb, 2);
                skb->device = dev;
                copy_from_board(skb_grow_tail(skb, unsigned(len)), ram(lp, RX_BUF + BUFFER_SIZE * u32(entry)),
                                unsigned(len));
                skb->protocol = eth_type_trans(skb, dev);
                netif_rx(skb);
                dev->last_rx_time = u32(jiffies);
                lp->stats.rx_packets++;
                lp->stats.rx_bytes += u32(len);
            }
        }
        // The count is cleared while the host still owns the descriptor; once OWN is set the chip
        // may write there at any time.
        zorro_write16(d + 6, 0);
        set_flags(d, OWN);
        lp->rx_new = (entry + 1) & lp->rx_ring_mod_mask;
    }
}

// Walks from the oldest unreaped descriptor towards tx_new and stops at the first one the chip
// still owns, since frames complete in ring order.
void a2065_tx(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    rdp(lp, TINT | INEA);
    int j = lp->tx_old;
    while (j != lp->tx_new) {
        const u32 d = tx_desc(lp, j);
        const u8 bits = flags_of(d);
        if (bits & OWN) break;
        if (bits & D_ERR) {
            const u16 status = zorro_read16(d + 6);
            lp->stats.tx_errors++;
            if (status & T_RTRY) lp->stats.tx_aborted_errors++;
            if (status & T_LCOL) lp->stats.tx_window_errors++;
            if (status & T_LCAR) lp->stats.tx_carrier_errors++;
            // The chip turns its transmitter off on these errors, so it has to be initialised
            // again. The rebuilt rings start from index 0, which is why this path returns without
            // storing j in tx_old. The queue that a2065_init_ring stopped is woken at the end of
            // a2065_interrupt.
            if (status & (T_BUF | T_UFL)) {
                lp->stats.tx_fifo_errors++;
                printk("%s: Tx: ERR_BUF|ERR_UFL, restarting\n", dev->name);
                rap(lp, 0);
                rdp(lp, STOP);
                a2065_init_ring(dev);
                a2065_load_csrs(lp);
                a2065_restart(lp);
                return;
            }
        } else if ((bits & (STP | ENP)) == (STP | ENP)) {
            set_flags(d, u8(bits & ~(STP | ENP)));
            // The chip tells only one retry from several, so T_MORE adds 2 as the least it can
            // mean.
            if (bits & T_ONE) lp->stats.collisions++;
            if (bits & T_MORE) lp->stats.collisions += 2;
            lp->stats.tx_packets++;
        }
        j = (j + 1) & lp->tx_ring_mod_mask;
    }
    lp->tx_old = j;
    rdp(lp, TINT | INEA);
}

void a2065_interrupt(int, void* dev_id, exception_frame*) {
    auto* dev = static_cast<netdevice*>(dev_id);
    a2065_private* lp = priv_of(dev);
    rap(lp, 0);
    const u16 csr0 = rdp(lp);
    // The line is shared, so an interrupt that this chip did not raise is left to the other
    // handlers.
    if (!(csr0 & INTR)) return;
    // Writing the bits back clears the events seen. The mask leaves out INEA and the four command
    // bits, so the chip's interrupts go off and no command is repeated. The tests below use the
    // saved value, as the register no longer holds these events.
    rdp(lp, u16(csr0 & 0xffb0));
    if (csr0 & ERR) rdp(lp, BABL | ERR | MISS | INEA);
    if (csr0 & RINT) a2065_rx(dev);
    if (csr0 & TINT) a2065_tx(dev);
    if (csr0 & BABL) lp->stats.tx_errors++;
    if (csr0 & MISS) lp->stats.rx_errors++;
    if (csr0 & MERR) {
        printk("%s: Bus master arbitration failure, status %4.4x.\n", dev->name, csr0);
        rdp(lp, STRT);
    }
    if (netif_queue_stopped(dev) && tx_buffs_avail(lp) > 0) netif_wake_queue(dev);
    rap(lp, 0);
    rdp(lp, BABL | CERR | MISS | MERR | IDON | INEA);
}

// Expects a2065_init_ring to have run and the chip to be still stopped, because the filter is read
// at INIT.
void a2065_load_multicast(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    const u32 filter = ram(lp, IB_FILTER);
    if (dev->flags & IFF_ALLMULTI) {
        for (u32 i = 0; i < 4; i++) zorro_write16(filter + 2 * i, 0xffff);
        return;
    }
    u16 words[4] = {0, 0, 0, 0};
    for (dev_mc_entry* m = dev->mc_list; m; m = m->next) {
        const u8* a = m->address;
        if (!(a[0] & 1)) continue;
        u32 crc = 0xffffffffu;
        for (int i = 0; i < 6; i++)
            for (int bit = 0; bit < 8; bit++)
                crc = ((crc ^ (a[i] >> bit)) & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
        // The top six bits of the CRC pick one of 64 filter bits. A value of 37 sets bit 5 of word
        // 2, as 37 >> 4 = 2 and 37 & 15 = 5.
        const u32 h = crc >> 26;
        words[h >> 4] = u16(words[h >> 4] | 1u << (h & 15));
    }
    for (u32 i = 0; i < 4; i++) zorro_write16(filter + 2 * i, words[i]);
}

void multicast_retry(unsigned long data) { a2065_set_multicast(reinterpret_cast<netdevice*>(data)); }

}  // namespace

extern "C" {

int a2065_open(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    rap(lp, 0);
    // Quiets the chip before the handler is installed, so nothing left from earlier use interrupts
    // during the set-up.
    rdp(lp, STOP);
    if (int error = request_irq(IRQ_AMIGA_PORTS, a2065_interrupt, irqf_shared, dev->name, dev)) return error;
    // The registers may be loaded before the block is filled in: they hold just its address, and
    // the chip reads the contents at INIT.
    a2065_load_csrs(lp);
    a2065_init_ring(dev);
    netif_start_queue(dev);
    int result = a2065_restart(lp);
    // A chip that does not start leaves nothing on the shared line.
    if (result) free_irq(IRQ_AMIGA_PORTS, dev);
    return result;
}

int a2065_close(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    netif_stop_queue(dev);
    // A pending multicast retry could set the chip going again, so it is cancelled before the
    // stop.
    del_timer(&lp->multicast_timer);
    rap(lp, 0);
    rdp(lp, STOP);
    free_irq(IRQ_AMIGA_PORTS, dev);
    return 0;
}

// Returns 0 once the frame is copied and freed, and -1 with the buffer untouched and still the
// caller's when the ring is full. Interrupts stay masked throughout because the handler moves
// tx_old and can rebuild the rings.
int a2065_transmit(sk_buff* skb, netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    irq_save_guard masked;
    // A queue woken with the ring still full (the deferred multicast change wakes it) must
    // stop again: left running, the scheduler would retry at once for ever and the watchdog,
    // which looks only at a stopped queue, would never reset a hung chip.
    if (!tx_buffs_avail(lp)) {
        netif_stop_queue(dev);
        return -1;
    }
    // Frames go no longer than the buffer; the wire's limit is the device layer's to keep.
    unsigned len = skb->length < 60 ? 60 : skb->length;
    if (len > BUFFER_SIZE) len = BUFFER_SIZE;
    const int entry = lp->tx_new & lp->tx_ring_mod_mask;
    const u32 d = tx_desc(lp, entry);
    // The length is a two's complement with the top four bits set: 60 becomes 0xffc4.
    zorro_write16(d + 4, u16(-int(len) | 0xf000));
    zorro_write16(d + 6, 0);
    const u32 buffer = ram(lp, TX_BUF + BUFFER_SIZE * u32(entry));
    const unsigned copy = skb->length < len ? skb->length : len;
    copy_to_board(buffer, skb->data, copy);
    // Pads a short frame with zeros a word at a time, from the next even offset: after 33 copied
    // bytes it clears 34 to 59 and does not itself touch byte 33.
    for (unsigned i = (copy + 1) & ~1u; i < len; i += 2) zorro_write16(buffer + i, 0);
    // Must come last: it hands the descriptor over, and the chip may read length and data from
    // then on.
    set_flags(d, OWN | STP | ENP);
    lp->tx_new = (lp->tx_new + 1) & lp->tx_ring_mod_mask;
    // Stops the queue as the third frame goes in, so the next caller does not meet a full ring.
    if (!tx_buffs_avail(lp)) netif_stop_queue(dev);
    // TDMD has the chip look at the ring now instead of at its next poll. INEA goes along because
    // a write without it would turn the chip's interrupts off.
    rdp(lp, INEA | TDMD);
    dev->last_tx_time = u32(jiffies);
    kfree_skb(skb);
    return 0;
}

void a2065_tx_timeout(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    printk("<3>%s: transmit timed out, status %04x, reset\n", dev->name, rdp(lp));
    rap(lp, 0);
    rdp(lp, STOP);
    a2065_load_csrs(lp);
    a2065_init_ring(dev);
    dev->last_tx_time = u32(jiffies);
    netif_start_queue(dev);
    a2065_restart(lp);
    netif_wake_queue(dev);
    // The queue was opened just before, so the wake alone finds nothing to do: run it, or what
    // the scheduler held through the hang waits for the next frame sent.
    netif_schedule(dev);
}

netdev_stats* a2065_get_stats(netdevice* dev) { return &priv_of(dev)->stats; }

// The chip takes mode and filter at INIT, so a change needs a full restart, which empties the
// rings. While frames are still waiting to go out, the change is put off by four ticks and tried
// again through multicast_retry.
void a2065_set_multicast(netdevice* dev) {
    a2065_private* lp = priv_of(dev);
    if (!netif_running(dev)) return;
    if (lp->tx_old != lp->tx_new) {
        mod_timer(&lp->multicast_timer, jiffies + 4);
        netif_wake_queue(dev);
        return;
    }
    netif_stop_queue(dev);
    rap(lp, 0);
    rdp(lp, STOP);
    a2065_init_ring(dev);
    // Written after a2065_init_ring, which zeroes the mode word. In promiscuous mode the filter
    // stays at zero.
    if (dev->flags & IFF_PROMISC) {
        zorro_write16(ram(lp, IB_MODE), u16(zorro_read16(ram(lp, IB_MODE)) | 0x8000));
    } else {
        zorro_write16(ram(lp, IB_MODE), u16(zorro_read16(ram(lp, IB_MODE)) & ~0x8000));
        a2065_load_multicast(dev);
    }
    a2065_load_csrs(lp);
    a2065_restart(lp);
    netif_wake_queue(dev);
}

// Returns 0 if at least one board was set up and -ENODEV if none was. Running out of memory ends
// the search with -ENOMEM, even after earlier boards succeeded, and those stay registered.
int a2065_boot_probe() {
    int result = -ENODEV;
    zorro_device* z = nullptr;
    while ((z = zorro_find_device(ZORRO_ANY_ID, z))) {
        const board_model* model = nullptr;
        for (const board_model& m : models)
            if (z->id == m.id) model = &m;
        if (!model) continue;
        const u32 board = z->resource.start;
        // Both regions are claimed before a device exists, so they carry fixed names until
        // dev->name is known. A board with either region taken is skipped, and whatever was
        // claimed for it is released.
        resource* ports = __request_region(&iomem_resource, board + PORTS_OFFSET, 4, "Am7990");
        if (!ports) continue;
        resource* memory = __request_region(&iomem_resource, board + RAM_OFFSET, RAM_SIZE, "RAM");
        if (!memory) {
            __release_region(&iomem_resource, board + PORTS_OFFSET, 4);
            continue;
        }
        netdevice* dev = init_etherdev(nullptr, sizeof(a2065_private));
        if (!dev) {
            __release_region(&iomem_resource, board + PORTS_OFFSET, 4);
            __release_region(&iomem_resource, board + RAM_OFFSET, RAM_SIZE);
            return -ENOMEM;
        }
        dev->owner = nullptr;
        ports->name = dev->name;
        memory->name = dev->name;
        a2065_private* lp = priv_of(dev);
        lp->dev = dev;
        const u32 serial = z->rom.serial_number;
        memcpy(dev->hw_addr, model->prefix, 3);
        // The low 24 bits of the serial number complete the address after the model's prefix:
        // serial 0x00123456 ends it in 12:34:56.
        dev->hw_addr[3] = u8(serial >> 16);
        dev->hw_addr[4] = u8(serial >> 8);
        dev->hw_addr[5] = u8(serial);
        const u8* a = dev->hw_addr;
        printk("%s: A2065 at 0x%08lx, Ethernet Address %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name,
               (unsigned long)board, a[0], a[1], a[2], a[3], a[4], a[5]);
        result = 0;
        dev->io_base = amiga_io(board + PORTS_OFFSET);
        dev->shm_start = amiga_io(board + RAM_OFFSET);
        dev->shm_end = dev->shm_start + RAM_SIZE;
        dev->dma = 0;
        lp->ports = dev->io_base;
        lp->init_block = dev->shm_start;
        lp->init_block_lance = LANCE_RAM;
        lp->lance_log_rx_bufs = LOG_RX;
        lp->lance_log_tx_bufs = LOG_TX;
        lp->rx_ring_mod_mask = RX_RING - 1;
        lp->tx_ring_mod_mask = TX_RING - 1;
        lp->busmaster_regval = 4;
        dev->open = a2065_open;
        dev->stop = a2065_close;
        dev->transmit = a2065_transmit;
        dev->tx_timeout = a2065_tx_timeout;
        dev->watchdog_ticks = 500;
        dev->get_stats = a2065_get_stats;
        dev->set_multicast_list = a2065_set_multicast;
        ether_setup(dev);
        // Set up once here, since a2065_close deletes the timer whether or not a multicast change
        // ever armed it.
        init_timer(&lp->multicast_timer);
        lp->multicast_timer.data = reinterpret_cast<unsigned long>(dev);
        lp->multicast_timer.function = multicast_retry;
    }
    return result;
}

}  // extern "C"
