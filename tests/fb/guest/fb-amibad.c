/* Absurd requests to the Amiga chip-set frame buffer through /dev/fb: screen descriptions with
   sizes, depths, offsets, pixel clocks, margins and sync bits the chips cannot show, and raw
   chip-parameter records with depths, plane addresses, modulos, fetch and windows out of range.
   Each must be refused, and afterwards the screen description and the live parameters are
   those from before; a program run after this one shows that the console still draws. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <tavektest.h>
#include <unistd.h>
#include "fb_guest.h"

#define GET_HWPARAMS 0xdead0005u
#define PUT_HWPARAMS 0xdead8005u

static int fb;

static int request(unsigned long cmd, void* arg) { return ioctl(fb, cmd, arg) < 0 ? -errno : 0; }

static void put16(unsigned char* p, unsigned at, uint16_t v) { p[at] = v >> 8, p[at + 1] = v & 0xff; }
static void put32(unsigned char* p, unsigned at, uint32_t v) { put16(p, at, v >> 16), put16(p, at + 2, v & 0xffff); }
static uint16_t get16(const unsigned char* p, unsigned at) { return (uint16_t)(p[at] << 8 | p[at + 1]); }
static uint32_t get32(const unsigned char* p, unsigned at) { return (uint32_t)get16(p, at) << 16 | get16(p, at + 2); }

/* The fields of the 116-byte record a case changes. */
enum { P_VXRES = 8, P_VYRES = 12, P_XOFF = 16, P_YOFF = 20, P_BPP = 24, P_CLK = 26, P_DIWSTRT_H = 36,
       P_DIWSTOP_H = 38, P_DIWSTRT_V = 40, P_DIWSTOP_V = 42, P_NEXT_LINE = 44, P_NEXT_PLANE = 48,
       P_BPLPT0 = 68, P_BPLPT0WRAP = 72, P_DDFSTRT = 76, P_DDFSTOP = 78, P_BPL1MOD = 80, P_BPL2MOD = 82,
       P_BPLCON0 = 84, P_HTOTAL = 88, P_VTOTAL = 90 };

int main(void) {
    fb = open("/dev/fb0", O_RDWR);
    CHECK("open /dev/fb0", fb >= 0);
    if (fb < 0) return tt_done();
    struct fb_fix fix;
    struct fb_var var, now;
    CHECK_INT("get fix", request(FB_GET_FIX, &fix), 0);
    CHECK_INT("get var", request(FB_GET_VAR, &var), 0);
    CHECK("an Amiga chip-set id", !strncmp(fix.id, "Amiga ", 6));

    /* Screen descriptions, each to be made live at once (activate 0) were it accepted. */
    struct { const char* what; unsigned field; uint32_t value; } vars[] = {
        {"a width of 2^32 - 1", 0, 0xffffffffu},
        {"a height of 2^31", 1, 0x80000000u},
        {"a virtual width of 2^31 - 1", 2, 0x7fffffffu},
        {"a virtual height of 2^32 - 1", 3, 0xffffffffu},
        {"a virtual height past video memory", 3, 0x10000},
        {"99 planes", 6, 99},
        {"2^31 planes", 6, 0x80000000u},
        {"hold-and-modify 3", 20, 3},
        {"a pixel clock slower than lores", 25, 0xffffffffu},
        {"a left margin of 2^31", 26, 0x80000000u},
        {"a right margin of 2^32 - 1", 27, 0xffffffffu},
        {"an hsync of 2^31", 30, 0x80000000u},
        {"a vsync of 2^32 - 1", 31, 0xffffffffu},
        {"the broadcast bit flipped, with the polarity bits", 32, (var.sync ^ 16) | 0x0e},
        {"scan mode 0xff", 33, 0xff},
        {"doubled scan without AGA, or every mode bit", 33, strcmp(fix.id, "Amiga AGA") ? 2 : 0xffffffffu},
    };
    for (unsigned i = 0; i < sizeof vars / sizeof vars[0]; i++) {
        struct fb_var v = var;
        ((uint32_t*)&v)[vars[i].field] = vars[i].value;
        v.activate = 0;
        CHECK_INT(vars[i].what, request(FB_PUT_VAR, &v), -EINVAL);
    }
    /* Offsets the screen cannot have are not an error: the answer has them at 0. */
    struct fb_var v = var;
    v.offset_x = 0xfffffff0u, v.offset_y = 0x80000000u, v.activate = 2;
    CHECK_INT("absurd offsets, tried only", request(FB_PUT_VAR, &v), 0);
    CHECK("the answer has the offsets at 0", v.offset_x == 0 && v.offset_y == 0);
    struct fb_var pan = var;
    pan.offset_y = 0xffffffffu;
    CHECK_INT("a pan to line 2^32 - 1", request(FB_PAN, &pan), -EINVAL);
    pan = var, pan.offset_x = 8, pan.vmode |= 0x100;
    CHECK_INT("a sideways pan of a wrapping screen", request(FB_PAN, &pan), -EINVAL);
    CHECK_INT("get var after", request(FB_GET_VAR, &now), 0);
    CHECK("the screen description is unchanged", !memcmp(&now, &var, sizeof var));

    /* Raw chip parameters: the live record with one field out of range. */
    unsigned char live[116], bad[116], after[116];
    CHECK_INT("get chip parameters", request(GET_HWPARAMS, live), 0);
    struct { const char* what; unsigned at, width; uint32_t value; } raws[] = {
        {"no planes", P_BPP, 2, 0},
        {"nine planes", P_BPP, 2, 9},
        {"more planes than the clock has", P_BPP, 2, strcmp(fix.id, "Amiga AGA") ? 5 : 9},
        {"BPLCON0 fetching another depth", P_BPLCON0, 2, get16(live, P_BPLCON0) ^ 0x1000},
        {"clock tag 3", P_CLK, 2, 3},
        {"planes past Chip RAM", P_BPLPT0, 4, 0x00f00000},
        {"planes past 16 MB", P_BPLPT0, 4, 0x01000000},
        {"a wrap pointer past Chip RAM", P_BPLPT0WRAP, 4, 0x00c00000},
        {"next plane past video memory", P_NEXT_PLANE, 4, 0x00400000},
        {"next line of 1 MB", P_NEXT_LINE, 4, 0x00100000},
        {"no next line", P_NEXT_LINE, 4, 0},
        {"a virtual height the lists cannot wrap", P_VYRES, 4, 0x40000000},
        {"a virtual width of 64K pixels", P_VXRES, 4, 0x10000},
        {"a negative x offset", P_XOFF, 4, 0xfffffff0u},
        {"a y offset past the virtual height", P_YOFF, 4, 0x7fffffff},
        {"an odd modulo of 32K", P_BPL1MOD, 2, 0x7ffe},
        {"an even modulo of -32K", P_BPL2MOD, 2, 0x8000},
        {"a fetch that stops before it starts", P_DDFSTRT, 2, get16(live, P_DDFSTOP) + 8},
        {"a fetch past the line", P_DDFSTOP, 2, get16(live, P_HTOTAL)},
        {"a window that ends where it starts", P_DIWSTOP_H, 2, get16(live, P_DIWSTRT_H)},
        {"a window wider than the line", P_DIWSTOP_H, 2, get16(live, P_HTOTAL) + 64},
        {"a window below the frame", P_DIWSTOP_V, 2, get16(live, P_VTOTAL) + 2},
        {"a window from line 0", P_DIWSTRT_V, 2, 0},
        {"a line of 65535 clocks", P_HTOTAL, 2, 0xffff},
        {"a frame of 4 half-lines", P_VTOTAL, 2, 4},
    };
    for (unsigned i = 0; i < sizeof raws / sizeof raws[0]; i++) {
        memcpy(bad, live, sizeof bad);
        if (raws[i].width == 2) put16(bad, raws[i].at, (uint16_t)raws[i].value);
        else put32(bad, raws[i].at, raws[i].value);
        CHECK_INT(raws[i].what, request(PUT_HWPARAMS, bad), -EINVAL);
    }
    CHECK_INT("get chip parameters after", request(GET_HWPARAMS, after), 0);
    CHECK("the live parameters are unchanged", !memcmp(after, live, sizeof live));
    CHECK_INT("the live record goes back in", request(PUT_HWPARAMS, live), 0);
    CHECK_INT("get var at the end", request(FB_GET_VAR, &now), 0);
    CHECK("the screen description is still unchanged", !memcmp(&now, &var, sizeof var));
    return tt_done();
}
