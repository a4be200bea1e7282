// What the block layer's files share among themselves.
#pragma once
#include <tavek/types.h>

extern "C" {
// A file system is mounted from the device, or it is an active swap area.
bool partition_device_busy(dev_t dev);
}
