// Serial-line IP: its boot set-up, run by the network drivers' set-up.
#pragma once

extern "C" {
int slip_boot_init();
}
