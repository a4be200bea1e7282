// Terminal settings as user programs see them, with their bit values and control-character
// indexes, and the window-size record.
#pragma once
#include <tavek/types.h>

// Fixes the byte layout of the terminal records exchanged with user programs, whose sizes of 44,
// 20 and 8 bytes are also encoded in the ioctl numbers of tty.h and so cannot change alone.
constexpr int NCCS = 19;

struct termios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_cc[NCCS];
    u8 c_line;
    u32 c_ispeed;
    u32 c_ospeed;
};
static_assert(sizeof(termios) == 44);
static_assert(__builtin_offsetof(termios, c_line) == 35);

// The old 16-bit form.
struct short_termios {
    // Only flags below bit 16 fit, so CRTSCTS, TOSTOP and NOFLSH have no place here, and c_cc
    // stops at index 9, before VWERASE. c_line precedes c_cc, the reverse of termios, which rules
    // out a block copy.
    u16 c_iflag;
    u16 c_oflag;
    u16 c_cflag;
    u16 c_lflag;
    u8 c_line;
    u8 c_cc[10];
    u8 pad;
};
static_assert(sizeof(short_termios) == 20);

struct winsize {
    u16 ws_row;
    u16 ws_col;
    u16 ws_xpixel;
    u16 ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

enum : int {
    VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VMIN = 5, VEOL = 6, VTIME = 7,
    VEOL2 = 8, VSWTC = 9, VWERASE = 10, VREPRINT = 11, VSUSP = 12, VSTART = 13, VSTOP = 14,
    VLNEXT = 15, VDISCARD = 16,
};

enum : u32 {
    IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
    INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IXON = 0x200, IXOFF = 0x400, IXANY = 0x800,
    IUCLC = 0x1000,
};

enum : u32 {
    OPOST = 0x1, ONLCR = 0x2, OLCUC = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
    TABDLY = 0xc00,
};

enum : u32 {
    // CS8 fills the whole CSIZE field, so a character size has to be compared after masking with
    // CSIZE; a plain AND with CS8 is also nonzero for 0x100.
    CBAUD = 0xff, CSIZE = 0x300, CS8 = 0x300, CSTOPB = 0x400, CREAD = 0x800, PARENB = 0x1000,
    PARODD = 0x2000, HUPCL = 0x4000, CLOCAL = 0x8000, CRTSCTS = 0x80000000,
};

enum : u32 {
    ECHOKE = 0x1, ECHOE = 0x2, ECHOK = 0x4, ECHO = 0x8, ECHONL = 0x10, ECHOPRT = 0x20,
    ECHOCTL = 0x40, ISIG = 0x80, ICANON = 0x100, IEXTEN = 0x400, TOSTOP = 0x400000,
    NOFLSH = 0x80000000,
};

constexpr u32 B9600 = 13;
constexpr u32 B38400 = 15;
