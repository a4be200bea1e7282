// Restart, halt and power-off, as the board does them.
#include <tavek/reboot.h>
#include <tavek/export.h>
#include <asm/machdep.h>

// Passes the request to the board's hook if one is set; a restart spins forever when the hook is
// absent or returns, while halt and power-off return to their caller.
extern "C" __noreturn void machine_restart(char* command) {
    if (ppc_md.restart) ppc_md.restart(command);
    for (;;) asm volatile("" ::: "memory");
}

extern "C" void machine_halt() {
    if (ppc_md.halt) ppc_md.halt();
}

extern "C" void machine_power_off() {
    if (ppc_md.power_off) ppc_md.power_off();
}

EXPORT_SYMBOL(machine_restart);
EXPORT_SYMBOL(machine_halt);
EXPORT_SYMBOL(machine_power_off);
