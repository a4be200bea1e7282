// Program execution: the registry of executable formats, the state of one execve, and the
// common steps every format's loader takes.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>

struct file;
struct page;
struct loaded_module;
struct exception_frame;

// The argument area: 32 pages ending at the top of user space.
constexpr u32 MAX_ARG_PAGES = 32;
constexpr unsigned long ARG_AREA_BASE = 0x80000000ul - MAX_ARG_PAGES * 4096;
constexpr u32 BINPRM_BUF_SIZE = 128;

struct binprm;

struct binfmt {
    binfmt* next;
    loaded_module* owner;
    int (*load_binary)(binprm* bprm, exception_frame* regs);
    int (*load_shlib)(file* f);
    int (*core_dump)(long signr, exception_frame* regs, file* f);
    u32 min_coredump;
};

struct binprm {
    char bp_buf[BINPRM_BUF_SIZE];
    page* bp_pages[MAX_ARG_PAGES];
    u32 bp_pos;
    int bp_is_script;
    file* bp_file;
    uid_t bp_euid;
    gid_t bp_egid;
    u32 bp_cap_inheritable, bp_cap_permitted, bp_cap_effective;
    int bp_argc, bp_envc;
    const char* bp_filename;
    u32 bp_loader;
    u32 bp_exec;
};

extern "C" {
int register_binfmt(binfmt* fmt);
int unregister_binfmt(binfmt* fmt);
long do_execve(char* filename, char** argv, char** envp, exception_frame* regs);
file* open_exec(const char* name);
int kernel_read(file* f, unsigned long offset, char* buffer, unsigned long count);
int copy_strings(int count, char** argv, binprm* bprm);
int copy_strings_kernel(int count, char** argv, binprm* bprm);
int prepare_binprm(binprm* bprm);
int search_binary_handler(binprm* bprm, exception_frame* regs);
int flush_old_exec(binprm* bprm);
int setup_arg_pages(binprm* bprm);
void compute_creds(binprm* bprm);
void remove_arg_zero(binprm* bprm);
void set_binfmt(binfmt* fmt);
int write_core_dump(long signr, exception_frame* regs);

// The two built-in formats.
int load_script(binprm* bprm, exception_frame* regs);
int load_elf_binary(binprm* bprm, exception_frame* regs);
int load_elf_library(file* f);
int elf_core_dump(long signr, exception_frame* regs, file* f);
int script_format_boot_init();
int elf_format_boot_init();
extern binfmt script_format;
extern binfmt elf_format;
// sysctl kernel "core_uses_pid".
extern int core_uses_pid;
}

// The registry's head, newest first; the ELF format, registered last, is tried first.
extern "C" binfmt* formats;

// Frees every argument page still held.
void binprm_free_pages(binprm* bprm);
// Lets writers at the executable again and drops it, when it is still held.
void binprm_release_file(binprm* bprm);
