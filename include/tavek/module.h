// Loadable modules: the module record whose layout the module loader in user space and every
// module share, the records of the query calls, use references and the inter-module registry.
#pragma once
#include <tavek/types.h>
#include <tavek/export.h>
#include <tavek/version.h>
#include <tavek/abi/module.h>

struct seq_operations;

enum : unsigned long {
    MODULE_RUNNING = 1,
    MODULE_DELETED = 2,
    MODULE_AUTOCLEAN = 4,
    MODULE_VISITED = 8,
    MODULE_USED_ONCE = 16,
    MODULE_JUST_FREED = 32,
    MODULE_INITIALIZING = 64,
};

// What the query call answers.
enum : int {
    QM_MODULES = 1,
    QM_DEPS = 2,
    QM_REFS = 3,
    QM_SYMBOLS = 4,
    QM_INFO = 5,
};

// The records the loader may build: the fields 1 to 15 always, up to the kernel's layout.
constexpr unsigned long MODULE_RECORD_MIN = 60;
constexpr unsigned long MODULE_RECORD_MAX = 160;

extern "C" {
void modules_boot_init();
// Newest first; the kernel's own record ends the list.
extern loaded_module* loaded_modules;
extern loaded_module kernel_image_module;

// 1 after one more use of the module is taken (or for no module); 0 while it is being deleted.
int try_inc_mod_count(loaded_module* module);

// Named pointers that one module publishes for others.
void inter_module_register(const char* im_name, loaded_module* owner, const void* userdata);
void inter_module_unregister(const char* im_name);
const void* inter_module_get(const char* im_name);
const void* inter_module_get_request(const char* im_name, const char* module_name);
void inter_module_put(const char* im_name);

// The text of /proc/modules, at most a page.
int module_list_text(char* page);
// /proc/ksyms: the exported symbols of the kernel and the modules.
extern const seq_operations ksyms_op;
// Makes /proc/modules and /proc/ksyms; called while /proc's system files are made.
void module_proc_init();

// Inside a module: its own record, at the start of its image; the loader binds the name.
extern loaded_module __this_module;
// Inside a module: what the kernel calls once the module is placed, and before it goes.
int init_module();
void cleanup_module();
}

// A use reference on a module that cannot be on its way out (its user holds another already).
inline void module_ref_take(loaded_module* m) {
    __atomic_add_fetch(&m->use_count, 1, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&m->flags, MODULE_VISITED | MODULE_USED_ONCE, __ATOMIC_SEQ_CST);
}

inline void module_ref_drop(loaded_module* m) {
    __atomic_sub_fetch(&m->use_count, 1, __ATOMIC_SEQ_CST);
    __atomic_or_fetch(&m->flags, MODULE_VISITED, __ATOMIC_SEQ_CST);
}

// A tag of the module's information section ("name=value"), read by the loader in user space.
#define MODULE_TAG_CONCAT2(a, b) a##b
#define MODULE_TAG_CONCAT(a, b) MODULE_TAG_CONCAT2(a, b)
#define MODULE_TAG(text)                                                                     \
    [[gnu::used, gnu::section(".modinfo")]] static const char MODULE_TAG_CONCAT(              \
        __module_tag_, __LINE__)[] = text
// The release the module was built for; the loader refuses it on any other.
#define MODULE_KERNEL_VERSION MODULE_TAG("kernel_version=" UTS_RELEASE)
