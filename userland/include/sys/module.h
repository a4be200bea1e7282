/* The module calls and the records they exchange with the kernel. The module record's layout
   is the kernel's: the loader builds it at the start of every module image. */
#ifndef _SYS_MODULE_H
#define _SYS_MODULE_H
#include <_cdefs.h>
#include <stdint.h>

#include <tavek/abi/module.h>

enum {
    MOD_RUNNING = 1,
    MOD_DELETED = 2,
    MOD_AUTOCLEAN = 4,
    MOD_VISITED = 8,
    MOD_USED_ONCE = 16,
    MOD_INITIALIZING = 64,
};
enum { QM_MODULES = 1, QM_DEPS = 2, QM_REFS = 3, QM_SYMBOLS = 4, QM_INFO = 5 };

__BEGIN_DECLS
/* The kernel address of the new record, or 0 with errno set. */
uint32_t create_module(const char* name, unsigned long size);
int init_module(const char* name, const struct loaded_module* image);
int delete_module(const char* name);
int query_module(const char* name, int which, void* buffer, unsigned long size,
                 unsigned long* result);
/* The number of entries (written, or needed with a null table). */
long get_kernel_syms(struct kernel_sym* table);
__END_DECLS

#endif
