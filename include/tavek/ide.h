// The IDE layer's start-up, run by the block layer's boot set-up.
#pragma once

#include <tavek/types.h>

extern "C" {
int ide_boot_init();
// The IDE disks' part of reading PC partition tables: overlays and BIOS geometries.
int ide_remap_bios_geometry(dev_t dev, int kind, int heads, const char* msg);
}
