// What the rest of the kernel asks of the block-device layer.
#pragma once
#include <tavek/types.h>

extern "C" {
// Non-zero when the device is marked read-only.
int is_read_only(dev_t dev);
}
