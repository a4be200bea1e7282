// The SysRq key's emergency actions, chosen by a letter while the key is held. The sync and
// read-only remount are requests to the file-system layer, carried out by its flusher.
#include <tavek/sysrq.h>
#include <tavek/sysctl.h>
#include <tavek/console.h>
#include <tavek/console_struct.h>
#include <tavek/kernel.h>
#include <tavek/keyboard.h>
#include <tavek/list.h>
#include <tavek/mm.h>
#include <tavek/reboot.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/tty.h>
#include <tavek/vt.h>
#include <tavek/writeback.h>
#include <tavek/export.h>
#include <asm/traps.h>

namespace {

// Runs an emergency action for a key. handle_sysrq passes the key to __handle_sysrq_nolock, which
// looks it up in a table of operations, prints the action's message and calls its handler, or
// prints a help line when there is none. Other code can look up or replace table entries through
// the exported functions. The dispatcher and some handlers share the console log level, so the
// order in which it is saved, raised and restored matters.
void loglevel_action(int key, exception_frame*, console_keyboard*, tty*) {
    int level = key - '0';
    // The level goes up first so that a quiet console still shows the message. The new level is
    // stored last: key '4' gives 4.
    console_level() = 7;
    printk("Loglevel set to %d\n", level);
    console_level() = level;
}

void reboot_action(int, exception_frame*, console_keyboard*, tty*) { machine_restart(nullptr); }

// Kernel threads have no memory map, and init is spared.
void signal_user_tasks(int sig) {
    for_each_task(p) {
        if (p->mm && p->pid != 1) force_sig(sig, p);
    }
    // Level 8 lets even debug messages (level 7) reach the console. It stays in force, because the
    // dispatcher restored the old level before calling the handler.
    console_level() = 8;
}

void term_action(int, exception_frame*, console_keyboard*, tty*) { signal_user_tasks(SIGTERM); }
void kill_action(int, exception_frame*, console_keyboard*, tty*) { signal_user_tasks(SIGKILL); }

void sak_action(int, exception_frame*, console_keyboard*, tty* t) {
    // Without a terminal nothing is killed, but the foreground console's state is still reset.
    if (t) do_SAK(t);
    vt_reset_state(unsigned(fg_console));
}

void mem_action(int, exception_frame*, console_keyboard*, tty*) { print_memory_info(); }

void regs_action(int, exception_frame* regs, console_keyboard*, tty*) {
    if (regs) print_registers(regs);
}

void unraw_action(int, exception_frame*, console_keyboard* kbd, tty*) {
    if (kbd) kbd->kbdmode = VC_XLATE;
}

void sync_action(int, exception_frame*, console_keyboard*, tty*) {
    emergency_sync_start(false);
}

void tasks_action(int, exception_frame*, console_keyboard*, tty*) { print_task_list(); }

void unmount_action(int, exception_frame*, console_keyboard*, tty*) {
    emergency_sync_start(true);
}

// In the help texts below, the capital letter is the key to press, as in reBoot for 'b'.
sysrq_key_op loglevel_op = {loglevel_action, "loglevel0-8", "Changing Loglevel"};
sysrq_key_op reboot_op = {reboot_action, "reBoot", "Resetting"};
sysrq_key_op term_op = {term_action, "tErm", "Terminate All Tasks"};
sysrq_key_op kill_op = {kill_action, "kIll", "Kill All Tasks"};
sysrq_key_op sak_op = {sak_action, "saK", "SAK"};
sysrq_key_op mem_op = {mem_action, "showMem", "Show Memory"};
sysrq_key_op regs_op = {regs_action, "showPc", "Show Regs"};
sysrq_key_op unraw_op = {unraw_action, "unRaw", "Keyboard mode set to XLATE"};
sysrq_key_op sync_op = {sync_action, "Sync", "Emergency Sync"};
sysrq_key_op tasks_op = {tasks_action, "showTasks", "Show State"};
sysrq_key_op unmount_op = {unmount_action, "Unmount", "Emergency Remount R/O"};

// Ten digits and twenty-six letters; the table's order must match key_slot.
constexpr int SLOTS = 36;
constinit sysrq_key_op* sysrq_key_table[SLOTS] = {
    // 0 to 9
    &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op,
    &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op, &loglevel_op,
    // a to z
    nullptr, &reboot_op, nullptr, nullptr, &term_op, nullptr, nullptr, nullptr, &kill_op,
    nullptr, &sak_op, nullptr, &mem_op, nullptr, nullptr, &regs_op, nullptr, &unraw_op,
    &sync_op, &tasks_op, &unmount_op, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int key_slot(int key) {
    // Digits take slots 0 to 9 and letters follow, so 'b' gives 1 + 10 = 11. Capitals and other
    // keys give -1.
    if (key >= '0' && key <= '9') return key - '0';
    if (key >= 'a' && key <= 'z') return key - 'a' + 10;
    return -1;
}

}

extern "C" {

void __sysrq_lock_table() {}
void __sysrq_unlock_table() {}

sysrq_key_op* __sysrq_get_key_op(int key) {
    int slot = key_slot(key);
    // Null stands for both a key without a slot and an empty slot; the dispatcher answers either
    // with the help line.
    return slot < 0 ? nullptr : sysrq_key_table[slot];
}

void __sysrq_put_key_op(int key, sysrq_key_op* op) {
    int slot = key_slot(key);
    // A null op empties the slot, and a key without a slot is ignored.
    if (slot >= 0) sysrq_key_table[slot] = op;
}

void __handle_sysrq_nolock(int key, exception_frame* regs, console_keyboard* kbd, tty* t) {
    if (!sysrq_allowed) return;
    int saved = console_level();
    console_level() = 7;
    printk("<6>SysRq : ");
    if (sysrq_key_op* op = __sysrq_get_key_op(key)) {
        printk("%s\n", op->action_msg);
        // The level is restored before the handler runs, since loglevel_action and
        // signal_user_tasks set a level that must outlast this call.
        console_level() = saved;
        op->handler(key, regs, kbd, t);
        return;
    }
    printk("HELP : ");
    for (int i = 0; i < SLOTS; i++) {
        sysrq_key_op* op = sysrq_key_table[i];
        if (!op) continue;
        bool first = true;
        // An operation is listed at its first slot only: loglevel_op fills slots 0 to 9 but prints
        // once, at slot 0.
        for (int j = 0; j < i; j++)
            if (sysrq_key_table[j] == op) first = false;
        if (first) printk("%s ", op->help_msg);
    }
    printk("\n");
    console_level() = saved;
}

void handle_sysrq(int key, exception_frame* regs, console_keyboard* kbd, tty* t) {
    if (!sysrq_allowed) return;
    __sysrq_lock_table();
    __handle_sysrq_nolock(key, regs, kbd, t);
    __sysrq_unlock_table();
}

}

EXPORT_SYMBOL(handle_sysrq);
EXPORT_SYMBOL(__handle_sysrq_nolock);
EXPORT_SYMBOL(__sysrq_get_key_op);
EXPORT_SYMBOL(__sysrq_put_key_op);
EXPORT_SYMBOL(__sysrq_lock_table);
EXPORT_SYMBOL(__sysrq_unlock_table);
