// Serial-line IP: line discipline 1 binds a terminal to a channel whose "sl%d" device carries
// IP packets, framed by escapes or a 6-bit printable code, with optional header compression.
#pragma once
#include <tavek/types.h>
#include <tavek/timer.h>
#include <tavek/netdevice.h>

struct tty;
struct slhc_state;

constexpr u32 SLIP_MAGIC = 0x5302;
constexpr int N_SLIP = 1;
constexpr int SL_MTU = 296;
constexpr int SLIP_RECEIVE_ROOM = 65536;

// Framing bytes.
enum : u8 { SLIP_END = 0xc0, SLIP_ESC = 0xdb, SLIP_ESC_END = 0xdc, SLIP_ESC_ESC = 0xdd };
constexpr u8 SLIP6_END = 0x70;
constexpr u8 SLIP6_FIRST = 0x30, SLIP6_LAST = 0x6f;

// Mode bits (256 + mode is the device's hardware type).
enum : u8 { SL_MODE_SLIP = 0, SL_MODE_CSLIP = 0x01, SL_MODE_SLIP6 = 0x02, SL_MODE_ADAPTIVE = 0x08 };
constexpr u16 ARPHRD_SLIP = 256;

// Bit numbers of slip_channel::flags.
enum : int { SLF_INUSE = 0, SLF_ESCAPE = 1, SLF_ERROR = 2, SLF_KEEPTEST = 3, SLF_OUTWAIT = 4 };

// Ioctls of the discipline and of the device.
enum : unsigned {
    SIOCGIFNAME = 0x8910,
    SIOCSIFENCAP = 0x8926,
    SIOCGIFENCAP = 0x8925,
    SIOCSIFHWADDR_SLIP = 0x8924,
    SIOCSKEEPALIVE = 0x89f0,
    SIOCGKEEPALIVE = 0x89f1,
    SIOCSOUTFILL = 0x89f2,
    SIOCGOUTFILL = 0x89f3,
    SIOCSLEASE = 0x89f4,
    SIOCGLEASE = 0x89f5,
};

struct slip_channel {
    u32 magic;
    tty* tty;
    netdevice* dev;
    slhc_state* slcomp;
    u8* cbuff;  // compression output
    u8* rbuff;
    u8* xbuff;
    int rcount;
    u8* xhead;  // next byte to hand to the terminal
    int xleft;
    u32 rx_packets, tx_packets, rx_bytes, tx_bytes;
    u32 rx_errors, tx_errors, rx_dropped, tx_dropped, rx_over_errors;
    int mtu;
    int buffsize;
    u32 xdata;  // 6-bit decoder: accumulator and bit count
    int xbits;
    unsigned long flags;
    u8 mode;
    u8 leased;
    u16 line;
    pid_t pid;
    u8 outfill;    // seconds, 0 = off
    u8 keepalive;
    kernel_timer outfill_timer;
    kernel_timer keepalive_timer;
};

// A channel and its device, allocated together.
struct slip_block {
    slip_channel ctrl;
    netdevice dev;
};

extern "C" {
extern slip_channel** slip_ctrls;
extern int slip_max_channels;

int slip_boot_init();

// The channel's framing (slip_frames.cpp), its device (slip_device.cpp) and timers.
int slip_encode(const u8* s, u8* d, int len);
int slip_encode6(const u8* s, u8* d, int len);
void slip_decode_byte(slip_channel* sl, u8 s);
void slip_decode6_byte(slip_channel* sl, u8 s);
void slip_frame_done(slip_channel* sl);
void slip_send_frame(slip_channel* sl, u8* icp, int len);
int slip_alloc_bufs(slip_channel* sl, int mtu);
void slip_free_bufs(slip_channel* sl);
int slip_dev_init(netdevice* dev);
void slip_outfill_timer(unsigned long data);
void slip_keepalive_timer(unsigned long data);
int slip_set_keepalive(slip_channel* sl, int seconds);
int slip_set_outfill(slip_channel* sl, int seconds);
}
