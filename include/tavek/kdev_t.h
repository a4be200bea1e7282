// Device numbers as text for messages.
#pragma once
#include <tavek/types.h>

extern "C" {
const char* kdevname(dev_t dev);
}
