// The Amiga floppy driver's start-up, run by the block layer's boot set-up.
#pragma once

extern "C" {
int amiflop_init();
}
