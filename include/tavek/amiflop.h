// The Amiga floppy driver's start-up, run by the block layer's boot set-up.
#pragma once

extern "C" {
int amiflop_init();
// The "floppy=" word of the Amiga set-up: the type of drive 0.
void amiflop_df0_type_setup(char* text, int* ints);
}
