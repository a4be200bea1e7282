// The 8390 Ethernet controller core: the chip's registers through a board's offset table, the
// receive ring, two transmit buffers, interrupts and the multicast filter. Board drivers
// supply the data movement and reset and fill in ei_private.
#pragma once
#include <tavek/etherdevice.h>
#include <tavek/types.h>
#include <amiga/amigahw.h>

struct exception_frame;

// The ring header the chip writes before each received frame; count in host order.
struct e8390_pkt_hdr {
    u8 status;
    u8 next;
    u16 count;
};
static_assert(sizeof(e8390_pkt_hdr) == 4);

struct ei_private {
    const char* name;
    void (*reset_8390)(netdevice*);
    void (*get_8390_hdr)(netdevice*, e8390_pkt_hdr*, int ring_page);
    void (*block_output)(netdevice*, int count, const u8* buf, int start_page);
    void (*block_input)(netdevice*, int count, sk_buff* skb, int ring_offset);
    u8 mcfilter[8];
    unsigned word16 : 1;
    unsigned bigendian : 1;
    unsigned txing : 1;
    unsigned irqlock : 1;
    unsigned dmaing : 1;
    // Set while the overrun recovery waits out the chip's stop (see the timer below).
    unsigned recovering : 1;
    u8 tx_start_page, rx_start_page, stop_page;
    u8 current_page;
    u8 txqueue;
    s16 tx1, tx2;
    s16 lasttx;
    netdev_stats stat;
    const u32* reg_offset;
    // The overrun recovery's wait of at least 10 ms, and whether a send was cut short.
    kernel_timer overrun_timer;
    bool overrun_resend;
};

// Chip registers by number (page 0 unless noted) and the values the core writes.
enum : unsigned {
    E8390_CMD = 0, EN0_STARTPG = 1, EN0_STOPPG = 2, EN0_BOUNDARY = 3, EN0_TPSR = 4, EN0_TSR = 4,
    EN0_TCNTLO = 5, EN0_TCNTHI = 6, EN0_ISR = 7, EN0_RSARLO = 8, EN0_RSARHI = 9, EN0_RCNTLO = 10,
    EN0_RCNTHI = 11, EN0_RXCR = 12, EN0_TXCR = 13, EN0_COUNTER0 = 13, EN0_DCFG = 14,
    EN0_COUNTER1 = 14, EN0_IMR = 15, EN0_COUNTER2 = 15,
    EN1_PHYS = 1, EN1_CURPAG = 7, EN1_MULT = 8,
};
enum : u8 {
    E8390_STOP = 0x01, E8390_START = 0x02, E8390_TRANS = 0x04, E8390_RREAD = 0x08,
    E8390_RWRITE = 0x10, E8390_NODMA = 0x20, E8390_PAGE0 = 0x00, E8390_PAGE1 = 0x40,
    ENISR_RX = 0x01, ENISR_TX = 0x02, ENISR_RX_ERR = 0x04, ENISR_TX_ERR = 0x08,
    ENISR_OVER = 0x10, ENISR_COUNTERS = 0x20, ENISR_RDC = 0x40, ENISR_RESET = 0x80, ENISR_ALL = 0x3f,
    ENTSR_PTX = 0x01, ENTSR_COL = 0x04, ENTSR_ABT = 0x08, ENTSR_CRS = 0x10, ENTSR_FU = 0x20,
    ENTSR_CDH = 0x40, ENTSR_OWC = 0x80,
    ENRSR_RXOK = 0x01, ENRSR_FO = 0x08, ENRSR_PHY = 0x20,
    E8390_RXCONFIG = 0x04, E8390_RXOFF = 0x20, E8390_TXCONFIG = 0x00, E8390_TXOFF = 0x02,
};
constexpr int TX_PAGES = 12;

inline ei_private* ei_priv(netdevice* dev) { return static_cast<ei_private*>(dev->priv); }

// The chip's register N of a device, through the board's table and the platform's ports.
inline u8 ei_inb(netdevice* dev, unsigned reg) { return port_read8(dev->io_base + ei_priv(dev)->reg_offset[reg]); }
inline void ei_outb(netdevice* dev, unsigned reg, u8 v) {
    port_write8(dev->io_base + ei_priv(dev)->reg_offset[reg], v);
}

extern "C" {
int ethdev_init(netdevice* dev);
void NS8390_init(netdevice* dev, int startp);
int ei_open(netdevice* dev);
int ei_close(netdevice* dev);
void ei_tx_timeout(netdevice* dev);
void ei_interrupt(int irq, void* dev_id, exception_frame* regs);
int ei_transmit(sk_buff* skb, netdevice* dev);
netdev_stats* ei_get_stats(netdevice* dev);
void ei_set_multicast(netdevice* dev);
void trigger_send(netdevice* dev, unsigned length, int start_page);
}
