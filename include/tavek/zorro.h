// Zorro II/III expansion boards as the loader describes them, one record per board.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/ioport.h>

// The board's AutoConfig ROM as the firmware decoded it.
struct __packed zorro_rom {
    u8 type;  // 0x20: the board adds memory to the system list
    u8 product;
    u8 flags;
    u8 reserved03;
    u16 manufacturer;
    u32 serial_number;
    u16 init_diag_vec;
    u8 reserved0c[4];
};
static_assert(sizeof(zorro_rom) == 16);

struct zorro_device {
    zorro_rom rom;
    u32 id;
    u16 slotaddr;
    u16 slotsize;
    char name[64];
    resource resource;
};

constexpr int ZORRO_NUM_AUTO = 16;

extern "C" {
extern zorro_device zorro_autocon[ZORRO_NUM_AUTO];
extern unsigned int zorro_num_autocon;
}
