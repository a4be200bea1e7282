// Steps of the Zorro bus scan, visible to their in-kernel tests.
#pragma once
#include <tavek/zorro.h>

// The board's id: manufacturer and product, with the sub-code read from boards that share
// one product byte.
u32 zorro_board_id(const zorro_device* dev);
// Writes the device's name from the name table and counts the board of its product.
void zorro_board_name(zorro_device* dev);
// Claims the board's range under the first bus window that holds it, else at the top.
int zorro_board_claim(zorro_device* dev);
void zorro_bus_windows_claim();
// The unused Zorro II memory bitmap: board memory marked, kernel memory taken off again.
void zorro_z2ram_mark(u32 start, u32 end);
void zorro_z2ram_take(u32 start, u32 end);
