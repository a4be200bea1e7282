// Kernel messages kept in Chip RAM ("debug=mem"), where they survive a crash for a look from
// the Amiga side.
#include "debug_console.h"
#include "neighbours.h"
#include <amiga/amigahw.h>
#include <tavek/console.h>
#include <tavek/kernel.h>
#include <tavek/string.h>

// Console writes are appended to one block of Chip RAM, behind a header whose size counts the text
// so far. Registration takes the block, fills in the header and only then hands over the console,
// because the write routine uses savekmsg_area without a null test.
struct savekmsg {
    u32 magic1;  // "SAVE"
    u32 magic2;  // "KMSG"
    u32 magicptr;
    u32 size;
    char data[];
};

constexpr u32 SAVEKMSG_MAGIC1 = 0x53415645;
constexpr u32 SAVEKMSG_MAGIC2 = 0x4b4d5347;
constexpr u32 SAVEKMSG_MAXMEM = 128 * 1024;
constexpr u32 SAVEKMSG_TEXT_MAX = SAVEKMSG_MAXMEM - sizeof(savekmsg);

static savekmsg* savekmsg_area;
static resource debug_res = {.name = "Debug"};

static void amiga_mem_console_write(console*, const char* s, unsigned count) {
    // A write that does not fit is dropped whole, though a later, shorter one may still go in; the
    // limit is 131072 - 16 = 131056 bytes.
    if (savekmsg_area->size + count > SAVEKMSG_TEXT_MAX) return;
    memcpy(savekmsg_area->data + savekmsg_area->size, s, count);
    savekmsg_area->size += count;
}

static constinit console amiga_mem_console = {
    .name = "debug",
    .write = amiga_mem_console_write,
    .flags = CONSOLE_REPLAY_LOG,
    .index = -1,
};

void amiga_savekmsg_register() {
    void* area = amiga_chip_alloc_res(SAVEKMSG_MAXMEM, &debug_res);
    if (!area) return;
    savekmsg_area = static_cast<savekmsg*>(area);
    savekmsg_area->magic1 = SAVEKMSG_MAGIC1;
    savekmsg_area->magic2 = SAVEKMSG_MAGIC2;
    savekmsg_area->magicptr = u32(reinterpret_cast<uintptr_t>(area)) - AMIGA_IO_BASE;
    savekmsg_area->size = 0;
    register_console(&amiga_mem_console);
}
