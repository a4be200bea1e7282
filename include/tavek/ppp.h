// The generic PPP layer: units (network interfaces "ppp%d"), links (registered channels), the
// /dev/ppp interface through which a daemon drives both, and the calls channels make.
#pragma once
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/skbuff.h>
#include <tavek/netdevice.h>
#include <tavek/rwsem.h>
#include <tavek/filter.h>
#include <asm/semaphore.h>

struct file;
struct slhc_state;
struct compressor;
struct ppp_link;

constexpr unsigned PPP_MAJOR = 108;
constexpr int PPP_MRU_DEFAULT = 1500;
// Frames a daemon has not read yet: older ones are dropped past this.
constexpr u32 PPP_MAX_RQLEN = 32;

// PPP protocol numbers the layer acts on.
enum : u16 {
    PPP_IP = 0x0021,
    PPP_AT = 0x0029,
    PPP_IPX = 0x002b,
    PPP_VJC_COMP = 0x002d,
    PPP_VJC_UNCOMP = 0x002f,
    PPP_MP = 0x003d,
    PPP_IPV6 = 0x0057,
    PPP_COMPFRAG = 0x00fb,
    PPP_COMP = 0x00fd,
    PPP_CCPFRAG = 0x80fb,
    PPP_CCP = 0x80fd,
    PPP_LCP = 0xc021,
};

// Unit flags (PPPIOCWRFLAGS keeps only PPPF_UNIT_MASK) and the layer's own state bits.
enum : u32 {
    PPPF_VJ_COMP = 0x0004,
    PPPF_VJ_NOCID = 0x0008,
    PPPF_VJ_REJECT = 0x0020,
    PPPF_CCP_OPEN = 0x0040,
    PPPF_CCP_UP = 0x0080,
    PPPF_LOOPBACK = 0x0200,
    PPPF_MULTILINK = 0x0400,
    PPPF_MP_SHORT_RX = 0x0800,
    PPPF_MP_SHORT_TX = 0x4000,
    PPPF_UNIT_MASK = 0x4eec,
    PPPS_COMP_RUN = 0x1000,
    PPPS_DECOMP_RUN = 0x2000,
    PPPS_DECOMP_ERROR = 0x400000,
    PPPS_DECOMP_FATAL = 0x800000,
};

// Channel flags of the tty disciplines.
enum : u32 {
    PPPF_PFC = 0x1,
    PPPF_ACFC = 0x2,
    PPPF_LOG_RX = 0x20000,
    PPPF_LOG_TX = 0x40000,
    PPPF_RX_B7_CLEAR = 0x01000000,
    PPPF_RX_B7_SET = 0x02000000,
    PPPF_RX_EVEN_PARITY = 0x04000000,
    PPPF_RX_ODD_PARITY = 0x08000000,
    PPPF_RX_BITS = 0x0f000000,
};

enum : u32 { NP_PASS = 0, NP_DROP = 1, NP_ERROR = 2, NP_QUEUE = 3 };
constexpr int NUM_NP = 4;

// The ioctls of /dev/ppp and of the channels.
enum : unsigned {
    PPPIOCMKUNIT = 0xc004743e,
    PPPIOCJOINUNIT = 0x8004743d,
    PPPIOCJOINCHAN = 0x80047438,
    PPPIOCDETACH = 0x8004743c,
    PPPIOCLINKUNIT = 0x8004743a,
    PPPIOCUNLINK = 0x20007439,
    PPPIOCWRMRU = 0x80047452,
    PPPIOCRDMRU = 0x40047453,
    PPPIOCWRFLAGS = 0x80047459,
    PPPIOCRDFLAGS = 0x4004745a,
    PPPIOCWRCOMP = 0x800c744d,
    PPPIOCRDUNIT = 0x40047456,
    PPPIOCRDCHAN = 0x40047437,
    PPPIOCWRDEBUG = 0x80047440,
    PPPIOCRDDEBUG = 0x40047441,
    PPPIOCRDIDLE = 0x4008743f,
    PPPIOCVJSLOTS = 0x80047451,
    PPPIOCWRPASSFILT = 0x80087447,
    PPPIOCWRACTFILT = 0x80087446,
    PPPIOCRDNPMODE = 0xc008744c,
    PPPIOCWRNPMODE = 0x8008744b,
    PPPIOCWRMRRU = 0x8004743b,
    PPPIOCRDACCM = 0x40047458,
    PPPIOCWRACCM = 0x80047457,
    PPPIOCRDRACCM = 0x40047455,
    PPPIOCWRRACCM = 0x80047454,
    PPPIOCRDXACCM = 0x40207450,
    PPPIOCWRXACCM = 0x8020744f,
    SIOCPPPSTATS = 0x89f0,
    SIOCPPPVERSION = 0x89f1,
    SIOCPPPCOMPSTATS = 0x89f2,
};

enum : u32 { PPP_HANDLE_UNIT = 1, PPP_HANDLE_LINK = 2 };

struct ppp_handle {
    u32 kind;
    sk_buff_queue xq;
    sk_buff_queue rq;
    wait_queue_head rwait;
    s32 refcnt;  // atomic
    u32 hdrlen;
    s32 index;
    u32 dead;
};

struct ppp_filter {
    u16 count;
    sock_filter_insn* insns;
};

struct ppp_unit {
    ppp_handle h;
    file* owner;
    list_link links;
    u32 n_links;
    u32 rlock;
    u32 wlock;
    s32 mru;
    u32 flags;
    u32 xstate;
    u32 rstate;
    u32 debug;
    slhc_state* vj;
    u32 npmode[NUM_NP];
    sk_buff* xmit_pending;
    compressor* xcomp;
    void* xc_state;
    compressor* rcomp;
    void* rc_state;
    unsigned long last_xmit;
    unsigned long last_recv;
    netdevice* dev;
    s32 nxchan;
    u32 nxseq;
    s32 mrru;
    u32 nextseq;
    u32 minseq;
    sk_buff_queue mrq;
    netdev_stats stats;
    ppp_filter pass_filter;
    ppp_filter active_filter;
};

struct ppp_channel;

struct ppp_channel_ops {
    // 1: the channel took the frame and owns it; 0: not now, ppp_output_wakeup follows.
    int (*start_xmit)(ppp_channel* chan, sk_buff* skb);
    int (*ioctl)(ppp_channel* chan, unsigned cmd, unsigned long arg);
};

struct ppp_channel {
    void* priv;
    const ppp_channel_ops* ops;
    s32 mtu;
    s32 hdrlen;
    ppp_link* ppp;
};

struct ppp_link {
    ppp_handle h;
    list_link list;
    ppp_channel* chan;
    rw_semaphore chan_sem;
    u32 downl;
    ppp_unit* unit;
    list_link clist;
    u8 avail;
    u8 had_frag;
    u32 lastseq;
};

// Records exchanged with the daemon.
struct ppp_idle_times {
    u32 xmit_idle;
    u32 recv_idle;
};
static_assert(sizeof(ppp_idle_times) == 8);
struct npmode_request {
    s32 protocol;
    s32 mode;
};
static_assert(sizeof(npmode_request) == 8);
struct filter_program {
    u16 count;
    u16 pad;
    sock_filter_insn* insns;
};
static_assert(sizeof(filter_program) == 8);

struct ppp_stats {
    u32 words[19];
};
static_assert(sizeof(ppp_stats) == 76);

// Nothing here runs on another processor: excluding bottom halves is the whole lock.
struct ppp_bh_guard {
    ppp_bh_guard();
    ~ppp_bh_guard();
    ppp_bh_guard(const ppp_bh_guard&) = delete;
    ppp_bh_guard& operator=(const ppp_bh_guard&) = delete;
};

extern "C" {
extern void* all_ppp_units;
extern list_link all_channels;
extern const u16 ppp_crc16_table[256];
extern unsigned long async_flag_time;

void ppp_generic_exit();

// What channels call.
int ppp_register_channel(ppp_channel* chan);
void ppp_unregister_channel(ppp_channel* chan);
int ppp_channel_index(ppp_channel* chan);
int ppp_unit_number(ppp_channel* chan);
void ppp_input(ppp_channel* chan, sk_buff* skb);
void ppp_input_error(ppp_channel* chan, int code);
void ppp_output_wakeup(ppp_channel* chan);

// Inside the layer.
ppp_unit* ppp_unit_create(int unit, int* retp);
ppp_unit* ppp_unit_find(int unit);
void ppp_unit_shutdown(ppp_unit* ppp);
void ppp_unit_destroy(ppp_unit* ppp);
int ppp_link_connect(ppp_link* pch, int unit);
int ppp_link_disconnect(ppp_link* pch);
void ppp_link_destroy(ppp_link* pch);
ppp_link* ppp_link_find(int index);
void ppp_unit_xmit(ppp_unit* ppp);
void ppp_link_push(ppp_link* pch);
void ppp_unit_recv_error(ppp_unit* ppp);
void ppp_recv_nonmp(ppp_unit* ppp, sk_buff* skb);
void ppp_fill_stats(ppp_unit* ppp, ppp_stats* st);
int ppp_net_setup(netdevice* dev);
// Appends a frame for the daemon, keeping at most PPP_MAX_RQLEN, and wakes the readers.
void ppp_handle_queue_rx(ppp_handle* h, sk_buff* skb);

// The frame check sequence of asynchronous HDLC-like framing.
u16 ppp_fcs16(u16 fcs, const u8* p, unsigned len);

// The tty line disciplines.
void async_ldisc_exit();
void sync_ldisc_exit();
}

constexpr u16 PPP_INITFCS = 0xffff;
constexpr u16 PPP_GOODFCS = 0xf0b8;
