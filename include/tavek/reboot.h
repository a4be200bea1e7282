// Stopping the machine: each call ends in the machine vector's operation of the same kind.
#pragma once
#include <tavek/compiler.h>

extern "C" {
__noreturn void machine_restart(char* command);
__noreturn void machine_halt();
__noreturn void machine_power_off();
}
