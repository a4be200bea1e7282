/* The module calls' records: the module record that the loader in user space builds at the
   start of every module image, its exported symbols and dependency links, and the answers of
   the query and kernel-symbol calls. */
#ifndef TAVEK_ABI_MODULE_H
#define TAVEK_ABI_MODULE_H
#include <tavek/abi/abi.h>

struct loaded_module;
struct module_dep_link;
struct exception_table_entry;

struct module_symbol {
    unsigned int value;
    abi_kernel_address(const char*) name;
};
abi_pin_size(struct module_symbol, 8);

typedef int (*module_init_routine)(void);
typedef void (*module_cleanup_routine)(void);

struct loaded_module {
    unsigned long record_size;
    abi_kernel_address(struct loaded_module*) next;
    abi_kernel_address(const char*) name;
    unsigned long size;
    long use_count;
    unsigned long flags;
    unsigned long symbol_count;
    unsigned long dep_count;
    abi_kernel_address(const struct module_symbol*) syms;
    abi_kernel_address(struct module_dep_link*) deps;
    abi_kernel_address(struct module_dep_link*) referrers;
    abi_kernel_address(module_init_routine) init;
    abi_kernel_address(module_cleanup_routine) cleanup;
    abi_kernel_address(const struct exception_table_entry*) ex_table_start;
    abi_kernel_address(const struct exception_table_entry*) ex_table_end;
    abi_kernel_address(const void*) persist_start;
    abi_kernel_address(const void*) persist_end;
    abi_kernel_address(module_init_routine) can_unload;
    unsigned long run_size;
    abi_kernel_address(const void*) kallsyms_start;
    abi_kernel_address(const void*) kallsyms_end;
    abi_kernel_address(const void*) archdata_start;
    abi_kernel_address(const void*) archdata_end;
    unsigned long kernel_data;
};
abi_pin_size(struct loaded_module, 96);
abi_pin_offset(struct loaded_module, syms, 32);
abi_pin_offset(struct loaded_module, init, 44);
abi_pin_offset(struct loaded_module, ex_table_end, 56);
abi_pin_offset(struct loaded_module, can_unload, 68);
abi_pin_offset(struct loaded_module, kernel_data, 92);

struct module_dep_link {
    abi_kernel_address(struct loaded_module*) target;
    abi_kernel_address(struct loaded_module*) user;
    abi_kernel_address(struct module_dep_link*) next_user;
};
abi_pin_size(struct module_dep_link, 12);

/* Answer 5 of the query call. */
struct abi_record(module_info_record, module_info) {
    unsigned long address;
    unsigned long size;
    unsigned long flags;
    long use_count;
};
abi_pin_size(struct abi_record(module_info_record, module_info), 16);

/* One entry of the kernel-symbol call. */
struct abi_record(kernel_symbol_record, kernel_sym) {
    unsigned int value;
    char name[60];
};
abi_pin_size(struct abi_record(kernel_symbol_record, kernel_sym), 64);

#endif
