// The network device layer's one-time boot set-up.
#pragma once

extern "C" {
int netdev_boot_init();
}
