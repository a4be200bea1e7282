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

// Boards that share the product byte 0x0b of this manufacturer carry a sub-code at +0x8000.
constexpr u32 ZORRO_GVP_SHARED_ID = 0x07e10b00;
constexpr u32 ZORRO_ANY_ID = 0xffffffff;
constexpr u8 ZORRO_TYPE_MEMORY = 0x20;

extern "C" {
extern zorro_device zorro_autocon[ZORRO_NUM_AUTO];
extern unsigned int zorro_num_autocon;
extern resource zorro_res[4];
extern unsigned int zorro_num_res;
// One bit per 64 KB of 0x200000-0x9fffff: board memory no kernel memory chunk uses.
extern u32 zorro_unused_z2ram[4];

zorro_device* zorro_find_device(u32 id, zorro_device* from);
void zorro_probe();

// /proc/bus/zorro: the device list, and one board's expansion record.
int zorro_devices_get_info(char* page, char** start, long offset, int count);
long zorro_record_read(const zorro_device* dev, char* buffer, size_t count, long long* position);
long long zorro_record_seek(long long* position, long long offset, int origin);
}
