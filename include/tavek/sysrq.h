// The SysRq key: its table of key operations and the dispatcher the keyboard layer calls.
#pragma once

struct tty;
struct exception_frame;
struct console_keyboard;

struct sysrq_key_op {
    void (*handler)(int key, exception_frame* regs, console_keyboard* kbd, tty* t);
    const char* help_msg;
    const char* action_msg;
};

extern "C" {
void handle_sysrq(int key, exception_frame* regs, console_keyboard* kbd, tty* t);
void __handle_sysrq_nolock(int key, exception_frame* regs, console_keyboard* kbd, tty* t);
sysrq_key_op* __sysrq_get_key_op(int key);
void __sysrq_put_key_op(int key, sysrq_key_op* op);
void __sysrq_lock_table();
void __sysrq_unlock_table();
}
