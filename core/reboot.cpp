// The reboot call and the reaction to Ctrl-Alt-Del: drivers hear of the stop through the
// reboot chain before the board restarts, halts or powers off.
#include <tavek/reboot.h>
#include <tavek/notifier.h>
#include <tavek/capability.h>
#include <tavek/interrupt.h>
#include <tavek/signal.h>
#include <tavek/exit.h>
#include <tavek/keventd.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

extern "C" {
// There are two ways to a restart. sys_reboot checks the caller's right and both magic words, then
// runs the notifier chain in the caller's context before it calls the machine function. The key
// action runs in an interrupt and consults cad_reboot_enabled, which sys_reboot can switch: it
// either queues cad_restart or sends SIGINT to the process in cad_pid.
constinit int cad_reboot_enabled = 1;
constinit int cad_pid = 1;
}

namespace {

// The words the user-space reboot tools pass.
constexpr u32 reboot_magic1 = 0xfee1dead;
constexpr u32 reboot_magic2[] = {672274793, 85072278, 369367448};

enum : u32 {
    REBOOT_CMD_RESTART = 0x01234567,
    REBOOT_CMD_HALT = 0xCDEF0123,
    REBOOT_CMD_POWER_OFF = 0x4321FEDC,
    REBOOT_CMD_RESTART2 = 0xA1B2C3D4,
    REBOOT_CMD_CAD_ON = 0x89ABCDEF,
    REBOOT_CMD_CAD_OFF = 0x00000000,
};

constexpr long restart_text_limit = 255;

bool magic2_accepted(u32 magic) {
    for (u32 m : reboot_magic2)
        if (m == magic) return true;
    return false;
}

// Runs from the task queue, in process context, where the notifiers may sleep.
void cad_restart(void*) {
    notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
    machine_restart(nullptr);
}

constinit task_queue_entry cad_entry = {.routine = cad_restart};

}  // namespace

extern "C" long sys_reboot(u32 magic1, u32 magic2, u32 command, const char* argument) {
    if (!capable(CAP_SYS_BOOT)) return -EPERM;
    // The right is tested before the words, so a caller without it gets -EPERM whatever it passes.
    if (magic1 != reboot_magic1 || !magic2_accepted(magic2)) return -EINVAL;
    switch (command) {
    case REBOOT_CMD_RESTART:
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, nullptr);
        printk("<0>Restarting system.\n");
        machine_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
        cad_reboot_enabled = 1;
        return 0;
    case REBOOT_CMD_CAD_OFF:
        cad_reboot_enabled = 0;
        return 0;
    case REBOOT_CMD_HALT:
        notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
        printk("<0>System halted.\n");
        machine_halt();
        // If machine_halt comes back, the calling task ends here and does not return to user
        // space.
        task_exit(0);
    case REBOOT_CMD_POWER_OFF:
        notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, nullptr);
        printk("<0>Power down.\n");
        machine_power_off();
        task_exit(0);
    case REBOOT_CMD_RESTART2: {
        // Room for 255 characters and the terminator, which is written at text[n], at most
        // text[255].
        char text[restart_text_limit + 1];
        long n = user_string_copy(text, argument, restart_text_limit);
        // The text is fetched before the chain runs, so a bad pointer fails while nothing has been
        // shut down yet.
        if (n < 0) return -EFAULT;
        text[n] = 0;
        notifier_call_chain(&reboot_notifier_list, SYS_RESTART, text);
        printk("<0>Restarting system with command '%s'.\n", text);
        machine_restart(text);
    }
    default:
        return -EINVAL;
    }
}

// Called from the keyboard interrupt, so the restart itself waits for keventd.
extern "C" void cad_key_action() {
    if (cad_reboot_enabled) {
        schedule_task(&cad_entry);
    } else {
        // With the direct restart switched off, the process in cad_pid, 1 unless changed, decides
        // what the keys do.
        kill_proc(cad_pid, SIGINT, 1);
    }
}
