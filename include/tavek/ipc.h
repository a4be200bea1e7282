// System V IPC: what the boot order calls.
#pragma once

extern "C" void ipc_boot_init();
