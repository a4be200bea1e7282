// The boot-option table. Each owner places its entries in the table's section under the
// entry's number; the linker sorts them, so the table order is fixed at build time whichever
// file an entry comes from.
#pragma once
#include <tavek/compiler.h>

struct boot_option {
    const char* prefix;
    int (*handler)(char* rest);  // non-zero: the word was taken
};
static_assert(sizeof(boot_option) == 8);

extern "C" const boot_option __setup_start[], __setup_end[];

// NN is the entry's two-digit table number (01 .. 32).
#define BOOT_OPTION(NN, prefix, handler)                                                     \
    [[gnu::used, gnu::section(".setup.init." #NN)]] static const boot_option                 \
        boot_option_##NN = {prefix, handler}

extern "C" {
__noreturn void kernel_start();
void command_line_parse(char* line);
int boot_option_lookup(char* word);
void delay_calibrate();
__noreturn void start_init_and_idle();

// The init thread: mounts the root and runs the first program.
int init_thread(void* unused);
// The test image's runner, and its hold on the init thread before the root road; both are
// empty in the production image (core/ktest_hooks_none.cpp).
void ktest_boot_hook();
void ktest_init_hook();

extern const char* init_argv[10];
extern const char* init_envp[10];
extern char* init_command;
extern unsigned long profile_shift;
extern unsigned long profile_len;
extern unsigned long* profile_counts;
}
