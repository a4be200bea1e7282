// The network device layer's one-time boot set-up.
#pragma once

extern "C" {
int netdev_boot_init();
}

extern "C" {
// The interface index of the device of that name (at most 16 bytes compared), or -ENODEV.
int dev_name_ifindex(const char* name);
}
