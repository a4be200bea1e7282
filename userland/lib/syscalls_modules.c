/* The module calls. */
#include <errno.h>
#include <sys/module.h>
#include <sys/syscall.h>

long __syscall6(long n, long a, long b, long c, long d, long e, long f);

#define SC(n, a, b, c, d, e) __syscall6(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)

/* Records live at kernel addresses, which read as negative numbers: only the error flag
   tells a failure apart. */
uint32_t create_module(const char* name, unsigned long size) {
    errno = 0;
    long r = SC(SYS_create_module, name, size, 0, 0, 0);
    return r == -1 && errno ? 0 : (uint32_t)r;
}
int init_module(const char* name, const struct loaded_module* image) {
    return SC(SYS_init_module, name, image, 0, 0, 0);
}
int delete_module(const char* name) { return SC(SYS_delete_module, name, 0, 0, 0, 0); }
int query_module(const char* name, int which, void* buffer, unsigned long size,
                 unsigned long* result) {
    return SC(SYS_query_module, name, which, buffer, size, result);
}
long get_kernel_syms(struct kernel_sym* table) { return SC(SYS_get_kernel_syms, table, 0, 0, 0, 0); }
