// Execution domains: the personalities a program can run under, each with its own system
// call handler and signal numbering.
#pragma once
#include <tavek/types.h>

struct exception_frame;
struct loaded_module;

struct exec_domain {
    const char* name;
    void (*handler)(int segment, exception_frame* frame);
    u8 personality_low;
    u8 personality_high;
    const u8* signal_map;
    const u8* signal_invmap;
    const void* error_map;
    const void* socktype_map;
    const void* sockopt_map;
    const void* af_map;
    loaded_module* module;
    exec_domain* next;
};

constexpr unsigned long PER_MASK = 0xff;

extern "C" {
extern exec_domain default_exec_domain;
extern exec_domain* exec_domain_list;
extern unsigned long abi_defhandler_coff, abi_defhandler_elf, abi_defhandler_lcall7,
    abi_defhandler_libcso;
// sysctl "trace" and "fake_utsname" under "abi".
extern int abi_trace, abi_fake_utsname;

int register_exec_domain(exec_domain* domain);
int unregister_exec_domain(exec_domain* domain);
exec_domain* exec_domain_lookup(unsigned long personality);
int __set_personality(unsigned long personality);
int exec_domain_list_text(char* page);
}
