// The IDE layer's start-up, run by the block layer's boot set-up.
#pragma once

extern "C" {
int ide_boot_init();
}
