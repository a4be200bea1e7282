// The console character maps' boot step: the default map for every console without one.
#pragma once

extern "C" {
int console_map_boot_init();
}
