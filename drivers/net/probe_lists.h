// One entry of a boot probe list: a probe that takes a device record and returns 0 when
// it found and set up a board, and the result of its last autoprobe.
#pragma once
#include <tavek/netdevice.h>
#include "drivers/net/apne.h"

struct netdev_probe_entry {
    int (*probe)(netdevice*);
    int status;
};

