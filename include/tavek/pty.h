// Pseudo terminals: BSD pairs on majors 2 and 3, Unix98 pairs on 128 and 136 reached through
// /dev/ptmx, and the boot set-up the terminal layer runs.
#pragma once
#include <tavek/types.h>

struct tty_driver;

constexpr int NR_PTYS = 256;
constexpr int PTY_MASTER_MAJOR = 2, PTY_SLAVE_MAJOR = 3;
constexpr int UNIX98_PTY_MASTER_MAJOR = 128, UNIX98_PTY_SLAVE_MAJOR = 136;

// Master ioctls.
enum : unsigned { PTY_SET_LOCK = 0x80045431, PTY_GET_NUMBER = 0x40045430 };

extern "C" {
// The Unix98 master driver, whose free lines /dev/ptmx hands out.
extern tty_driver pty_unix98_master_driver;
int pty_boot_init();
}
