// Chip RAM, the memory the custom chips reach by DMA, handed out in whole pages. A block's
// address for the chips is its kernel address minus AMIGA_IO_BASE.
#pragma once
#include <tavek/ioport.h>
#include <tavek/types.h>

extern "C" {
extern resource chipram_res;
void amiga_chip_init();
void* amiga_chip_alloc(unsigned long size, const char* name);
void amiga_chip_free(void* address);
unsigned long amiga_chip_avail();
// Boot-time blocks into a record the caller keeps, taken from the top of Chip RAM down.
void* amiga_chip_alloc_res(unsigned long size, resource* res);
}
