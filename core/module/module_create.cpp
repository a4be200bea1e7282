// The create call: room for a module in the kernel's virtual area, its record at the start.
#include "module_internal.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include <tavek/vmalloc.h>
#include <asm/system.h>

extern "C" long sys_create_module(const char* user_name, unsigned long size) {
    if (!capable(CAP_SYS_MODULE)) return -EPERM;
    module_name name;
    long error = module_name_get(user_name, &name);
    if (error) return error;
    long result;
    semaphore_guard locked(&module_calls_sem);
    if (size < sizeof(loaded_module) + (unsigned long)name.length + 1) {
        result = -EINVAL;
    } else if (find_module(name.text)) {
        result = -EEXIST;
    } else if (auto* m = static_cast<loaded_module*>(vmalloc(size)); !m) {
        result = -ENOMEM;
    } else {
        memset(m, 0, sizeof *m);
        char* own_name = reinterpret_cast<char*>(m + 1);
        memcpy(own_name, name.text, name.length + 1);
        m->record_size = sizeof *m;
        m->name = own_name;
        m->size = size;
        {
            irq_save_guard masked;
            m->next = loaded_modules;
            loaded_modules = m;
        }
        result = (long)m;
    }
    module_name_put(&name);
    return result;
}
