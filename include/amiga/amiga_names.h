// Names of the machine-description bits: the boot summary word and the /proc/hardware line.
#pragma once
#include <tavek/types.h>

struct amiga_bit_name {
    u32 bit;
    const char* word;
    const char* text;
};

constexpr int AMIGA_NAMED_BITS = 29;
extern "C" const amiga_bit_name amiga_bit_names[AMIGA_NAMED_BITS];
