// Pseudo terminals: the boot set-up the terminal layer runs.
#pragma once

extern "C" int pty_boot_init();
