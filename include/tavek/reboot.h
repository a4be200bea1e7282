// Stopping the machine: each call ends in the machine vector's operation of the same kind.
// Halt and power-off come back when the board cannot do them.
#pragma once
#include <tavek/compiler.h>

extern "C" {
__noreturn void machine_restart(char* command);
void machine_halt();
void machine_power_off();

// Ctrl-Alt-Del: restart at once (1) or signal cad_pid (0).
extern int cad_reboot_enabled;
extern int cad_pid;
void cad_key_action();
}
