// One entry of a boot probe list: a probe that takes a device record and returns 0 when
// it found and set up a board, and the result of its last autoprobe.
#pragma once
#include <tavek/netdevice.h>

struct netdev_probe_entry {
    int (*probe)(netdevice*);
    int status;
};

extern "C" {
// The PCMCIA NE2000 card's probe.
int apne_probe_entry(netdevice* dev);
}
