// The sysctl tree: tables of tunable values reached by a path of numbers through the
// sysctl call, and by name as text files under /proc/sys.
#pragma once
#include <tavek/file_table.h>
#include <tavek/types.h>
#include <tavek/list.h>
#include <tavek/compiler.h>
#include <tavek/abi/sysctl.h>

struct file;
struct proc_entry;
struct sysctl_entry;

// (entry, write flag, file, user buffer, length in/out) -> 0 or -errno.
using sysctl_text_handler = int (*)(sysctl_entry* entry, int write, file* filp, void* buffer,
                                    size_t* length);
// (entry, user name array, name length, old value, old length pointer, new value, new
// length, context) -> negative error, 0 to go on with the generic copy, positive when done.
using sysctl_strategy = int (*)(sysctl_entry* entry, int* name, int nlen, void* oldval,
                                size_t* oldlenp, void* newval, size_t newlen, void** context);

struct sysctl_entry {
    int number;
    const char* name;
    void* data;
    int max_length;
    u32 mode;
    sysctl_entry* child;
    sysctl_text_handler text_handler;
    sysctl_strategy strategy;
    proc_entry* proc_entry;
    void* extra1;
    void* extra2;
};
static_assert(sizeof(sysctl_entry) == 44);

struct sysctl_table_header {
    sysctl_entry* table;
    list_link list_link;
};
static_assert(sizeof(sysctl_table_header) == 12);

constexpr int CTL_ANY = -1;
constexpr int CTL_MAXNAME = 10;

// Numbers of the root directories.
enum : int { CTL_KERN = 1, CTL_VM = 2, CTL_NET = 3, CTL_PROC = 4, CTL_FS = 5, CTL_DEBUG = 6,
             CTL_DEV = 7, CTL_ABI = 9 };

// The position of an open file, which the text handlers advance.
inline long long& sysctl_file_position(file* f) { return f->f_pos; }

extern "C" {
// kernel.sysrq: whether the SysRq key does anything. The kernel's table owns the switch; the
// key's driver reads it.
extern int sysrq_allowed;
extern sysctl_table_header sysctl_root_header;
extern sysctl_entry sysctl_root_table[];

sysctl_table_header* register_sysctl_table(sysctl_entry* table, int insert_at_head);
void unregister_sysctl_table(sysctl_table_header* header);
int sysctl_permission(const sysctl_entry* entry, int op);
int sysctl_mode_permission(u32 mode, int op);
void sysctl_boot_init();

int proc_dostring(sysctl_entry*, int, file*, void*, size_t*);
int proc_do_uts_string(sysctl_entry*, int, file*, void*, size_t*);
int proc_dointvec(sysctl_entry*, int, file*, void*, size_t*);
int proc_dointvec_minmax(sysctl_entry*, int, file*, void*, size_t*);
int proc_dointvec_jiffies(sysctl_entry*, int, file*, void*, size_t*);
int proc_doulongvec_minmax(sysctl_entry*, int, file*, void*, size_t*);
int proc_doulongvec_ms_jiffies_minmax(sysctl_entry*, int, file*, void*, size_t*);
int proc_do_cap_bound(sysctl_entry*, int, file*, void*, size_t*);

int sysctl_string(sysctl_entry*, int*, int, void*, size_t*, void*, size_t, void**);
int sysctl_intvec(sysctl_entry*, int*, int, void*, size_t*, void*, size_t, void**);
int sysctl_jiffies(sysctl_entry*, int*, int, void*, size_t*, void*, size_t, void**);

// The /proc/sys side: entries made for a table under a directory, and their removal.
void sysctl_proc_register(sysctl_entry* table, proc_entry* parent);
void sysctl_proc_unregister(sysctl_entry* table, proc_entry* parent);
// A read or write of a /proc/sys file: the text handler behind the entry.
long sysctl_proc_transfer(proc_entry* de, int write, file* filp, void* buffer, size_t count);
}
