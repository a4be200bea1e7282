// The init call: the loader's finished image is checked, copied over the created room, linked
// to the modules it uses, and its initialisation routine run.
#include "module_internal.h"
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <asm/cache.h>
#include <asm/uaccess.h>

namespace {

// The loader's image as the checks see it: pointers must land behind the record and no
// further than the image's end.
struct image_bounds {
    unsigned long low, high;

    bool holds(const void* pointer, unsigned long count, unsigned long each) const {
        unsigned long p = (unsigned long)pointer;
        if (p < low || p > high) return false;
        return count <= (high - p) / each;
    }
    bool holds(const void* pointer) const { return holds(pointer, 0, 1); }
};

// The first failed check's message, or null when the record is sound.
// `m` is the loader's record for an image that will start at `base`.
const char* record_fault(const loaded_module* m, unsigned long base, unsigned long created_size,
                         long name_length) {
    // A size below the record leaves no room for what the pointers must reach.
    if (m->size > created_size || m->size < m->record_size)
        return "<3>init_module: Size of initialized module exceeds size of created module.\n";
    image_bounds in{base + m->record_size, base + m->size};
    // The terminator too: a name that ran off the image's end would be read past it.
    if (!in.holds(m->name, name_length + 1, 1))
        return "<3>init_module: mod->name out of bounds.\n";
    if (m->symbol_count && !in.holds(m->syms, m->symbol_count, sizeof(module_symbol)))
        return "<3>init_module: mod->syms out of bounds.\n";
    if (m->dep_count && !in.holds(m->deps, m->dep_count, sizeof(module_dep_link)))
        return "<3>init_module: mod->deps out of bounds.\n";
    if (m->init && !in.holds((const void*)m->init))
        return "<3>init_module: mod->init out of bounds.\n";
    if (m->cleanup && !in.holds((const void*)m->cleanup))
        return "<3>init_module: mod->cleanup out of bounds.\n";
    unsigned long ex_start = (unsigned long)m->ex_table_start;
    unsigned long ex_end = (unsigned long)m->ex_table_end;
    if (ex_start > ex_end || (ex_start && (ex_start < in.low || ex_end >= in.high)) ||
        (ex_end - ex_start) % 8)
        return "<3>init_module: mod->ex_table_* invalid.\n";
    if (m->flags & ~MODULE_AUTOCLEAN) return "<3>init_module: mod->flags invalid.\n";
    if (module_has_field(m, 72) && m->can_unload && !in.holds((const void*)m->can_unload))
        return "<3>init_module: mod->can_unload out of bounds.\n";
    if (module_has_field(m, 84)) {
        if (m->kallsyms_end && !(in.holds(m->kallsyms_start) && in.holds(m->kallsyms_end)))
            return "<3>init_module: mod->kallsyms out of bounds.\n";
        if (m->kallsyms_start > m->kallsyms_end) return "<3>init_module: mod->kallsyms invalid.\n";
    }
    if (module_has_field(m, 92)) {
        if (m->archdata_end && !(in.holds(m->archdata_start) && in.holds(m->archdata_end)))
            return "<3>init_module: mod->archdata out of bounds.\n";
        if (m->archdata_start > m->archdata_end) return "<3>init_module: mod->archdata invalid.\n";
    }
    if (module_has_field(m, 96) && m->kernel_data)
        return "<3>init_module: mod->kernel_data must be zero.\n";
    return nullptr;
}

}  // namespace

namespace {

// The loader's record, read apart from the live one: until the image is whole the live record
// stays on the list, where the fault path and the other module calls walk it.
union incoming_record {
    loaded_module record;
    unsigned char bytes[MODULE_RECORD_MAX];
};

// What a failed init call puts back after the image's copy: the record and its name.
struct saved_module {
    loaded_module record;
    char* name;
    long name_length;
};

long restore(loaded_module* m, saved_module* saved, long error) {
    *m = saved->record;
    memcpy(const_cast<char*>(m->name), saved->name, saved->name_length + 1);
    return error;
}

bool on_module_list(const loaded_module* target) {
    for (const loaded_module* m = loaded_modules; m != &kernel_image_module; m = m->next)
        if (m == target) return true;
    return false;
}

// The exported names are read by the query calls and /proc/ksyms: each must be a whole text
// inside the image.
bool symbol_names_inside(const loaded_module* m) {
    unsigned long low = (unsigned long)m + m->record_size, high = (unsigned long)m + m->size;
    for (unsigned long i = 0; i < m->symbol_count; ++i) {
        unsigned long name = (unsigned long)m->syms[i].name;
        if (name < low || name >= high || strnlen((const char*)name, high - name) == high - name)
            return false;
    }
    return true;
}

const char* dependency_fault(const loaded_module* m) {
    for (unsigned long i = 0; i < m->dep_count; ++i) {
        const loaded_module* target = m->deps[i].target;
        if (target == m) return "<3>init_module: self-referential dependency in mod->deps.\n";
        if (!on_module_list(target))
            return "<3>init_module: found dependency that is (no longer?) a module.\n";
    }
    return nullptr;
}

long refused(const char* message) {
    printk("%s", message);
    return -EINVAL;
}

// Steps up to the copy of the image change nothing; after it, `restore` puts the record and
// name back.
long load_image(loaded_module* m, const char* user_image, const module_name& name,
                saved_module* saved) {
    unsigned long record_size;
    if (user_read_value(record_size, (const unsigned long*)user_image)) return -EFAULT;
    if (record_size < MODULE_RECORD_MIN || record_size > MODULE_RECORD_MAX) {
        printk("<3>init_module: Invalid module header size.\n"
               "<3>A new version of the modutils is likely needed.\n");
        return -EINVAL;
    }
    incoming_record incoming{};
    if (user_read_block(incoming.bytes, user_image, record_size)) return -EFAULT;
    loaded_module* fresh = &incoming.record;
    if (const char* fault = record_fault(fresh, (unsigned long)m, m->size, name.length))
        return refused(fault);

    module_name again;
    long error = module_name_get(user_image + (fresh->name - (const char*)m), &again);
    if (error) {
        printk("<3>init_module: get_mod_name failure.\n");
        return error;
    }
    bool changed = again.length != name.length || strcmp(again.text, name.text);
    if (changed)
        printk("<3>init_module: changed module name to `%s' from `%s'\n", again.text, name.text);
    module_name_put(&again);
    if (changed) return -EINVAL;

    // Links of an earlier image whose routine failed lie in the memory about to be
    // overwritten: they leave their targets now, and the record put back keeps none.
    module_unlink_dependencies(m, false);
    m->dep_count = 0;
    saved->record = *m;
    // While the image is copied the live record's name is the kernel's copy.
    m->name = name.text;
    unsigned long rest = fresh->size - record_size;
    if (user_read_block((char*)m + record_size, user_image + record_size, rest))
        return restore(m, saved, -EFAULT);
    fresh->next = m->next;
    fresh->referrers = nullptr;
    memcpy(m, incoming.bytes, record_size < sizeof *m ? record_size : sizeof *m);
    if (record_size > sizeof *m)
        memcpy(m + 1, incoming.bytes + sizeof *m, record_size - sizeof *m);
    // The user's image may have changed since its name was compared.
    if (memcmp(m->name, name.text, name.length + 1)) {
        printk("<3>init_module: changed module name to `%.*s' from `%s'\n",
               int(name.length), m->name, name.text);
        return restore(m, saved, -EINVAL);
    }
    if (!symbol_names_inside(m)) {
        printk("<3>init_module: mod->syms out of bounds.\n");
        return restore(m, saved, -EINVAL);
    }
    flush_icache_range((unsigned long)m, (unsigned long)m + m->size);
    if (const char* fault = dependency_fault(m)) return restore(m, saved, refused(fault));

    for (unsigned long i = 0; i < m->dep_count; ++i) {
        module_dep_link* link = &m->deps[i];
        link->user = m;
        link->next_user = link->target->referrers;
        link->target->referrers = link;
        __atomic_or_fetch(&link->target->flags, MODULE_USED_ONCE, __ATOMIC_SEQ_CST);
    }
    __atomic_store_n(&m->use_count, 1, __ATOMIC_SEQ_CST);
    m->flags |= MODULE_INITIALIZING;
    return 0;
}

// Outside the module-call lock: the routine may load other modules.
long run_init_routine(loaded_module* m) {
    int result = m->init ? m->init() : 0;
    if (result) {
        __atomic_store_n(&m->use_count, 0, __ATOMIC_SEQ_CST);
        m->flags &= ~MODULE_INITIALIZING;
        return result > 0 ? -EBUSY : result;
    }
    __atomic_sub_fetch(&m->use_count, 1, __ATOMIC_SEQ_CST);
    m->flags = (m->flags | MODULE_RUNNING) & ~MODULE_INITIALIZING;
    return 0;
}

}  // namespace

extern "C" long sys_init_module(const char* user_name, const loaded_module* image) {
    if (!capable(CAP_SYS_MODULE)) return -EPERM;
    module_name name;
    long error = module_name_get(user_name, &name);
    if (error) return error;
    loaded_module* m;
    {
        semaphore_guard locked(&module_calls_sem);
        m = find_module(name.text);
        if (!m) {
            error = -ENOENT;
        } else if (m->flags & (MODULE_RUNNING | MODULE_INITIALIZING)) {
            error = -EBUSY;  // a new image would overwrite code that runs
        } else {
            saved_module saved{.record = *m, .name = nullptr, .name_length = name.length};
            saved.name = static_cast<char*>(kmalloc(name.length + 1, gfp_kernel));
            if (!saved.name) {
                error = -ENOMEM;
            } else {
                memcpy(saved.name, name.text, name.length + 1);
                error = load_image(m, (const char*)image, name, &saved);
                kfree(saved.name);
            }
        }
    }
    if (!error) error = run_init_routine(m);
    module_name_put(&name);
    return error;
}
