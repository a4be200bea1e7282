// The delete call: one module by name, or a reaping pass over the modules marked for
// automatic cleaning.
#include "module_internal.h"
#include <tavek/capability.h>
#include <tavek/errno.h>

namespace {

constexpr unsigned long REAPABLE = MODULE_AUTOCLEAN | MODULE_RUNNING | MODULE_USED_ONCE;

bool reapable(loaded_module* m) {
    return !m->referrers && (m->flags & REAPABLE) == REAPABLE && !(m->flags & MODULE_DELETED) &&
           !module_busy(m);
}

// A module visited since the last pass gets one more; a pass that freed something is
// followed by another, since its dependencies may have become free.
void reap_modules() {
    for (bool changed = true; changed;) {
        changed = false;
        for (loaded_module *m = loaded_modules, *next; m != &kernel_image_module; m = next) {
            next = m->next;
            if (!reapable(m)) continue;
            if ((m->flags & MODULE_VISITED) && !(m->flags & MODULE_JUST_FREED)) {
                m->flags &= ~MODULE_VISITED;
                continue;
            }
            m->flags |= MODULE_DELETED;
            module_free(m, true);
            changed = true;
        }
    }
    for (loaded_module* m = loaded_modules; m; m = m->next) m->flags &= ~MODULE_JUST_FREED;
}

}  // namespace

extern "C" long sys_delete_module(const char* user_name) {
    if (!capable(CAP_SYS_MODULE)) return -EPERM;
    if (!user_name) {
        semaphore_guard locked(&module_calls_sem);
        reap_modules();
        return 0;
    }
    module_name name;
    long error = module_name_get(user_name, &name);
    if (error) return error;
    {
        semaphore_guard locked(&module_calls_sem);
        loaded_module* m = find_module(name.text);
        if (!m) {
            error = -ENOENT;
        } else if (module_busy(m)) {
            error = -EBUSY;
        } else {
            m->flags |= MODULE_DELETED;
            module_free(m, false);
        }
    }
    module_name_put(&name);
    return error;
}
