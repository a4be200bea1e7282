// The query call and the kernel-symbol call: what the module loader in user space learns of
// the modules and of the symbols it links against.
#include "module_internal.h"
#include <tavek/errno.h>
#include <tavek/string.h>
#include <asm/uaccess.h>

namespace {

// Fills the user's buffer front to back; once a piece does not fit, only counts the space.
struct answer_buffer {
    char* user;
    unsigned long size;
    unsigned long used = 0;
    bool fault = false;

    bool fits() const { return used <= size; }
    void put(const void* data, unsigned long n) {
        if (fits() && n <= size - used && !fault) {
            if (user_write_block(user + used, data, n)) fault = true;
        }
        used += n;
    }
    void put_name(const char* name) { put(name, strlen(name) + 1); }
    // Result word: the count when all fitted, else the space the whole answer needs.
    long finish(unsigned long* result, unsigned long count) {
        if (fault) return -EFAULT;
        bool all = fits();
        if (user_write_value(all ? count : used, result)) return -EFAULT;
        return all ? 0 : -ENOSPC;
    }
};

long query_modules(answer_buffer& out, unsigned long* result) {
    unsigned long count = 0;
    for (loaded_module* m = loaded_modules; m != &kernel_image_module; m = m->next, ++count)
        out.put_name(m->name);
    return out.finish(result, count);
}

long query_deps(loaded_module* m, answer_buffer& out, unsigned long* result) {
    for (unsigned long i = 0; i < m->dep_count; ++i) out.put_name(m->deps[i].target->name);
    return out.finish(result, m->dep_count);
}

long query_refs(loaded_module* m, answer_buffer& out, unsigned long* result) {
    unsigned long count = 0;
    for (module_dep_link* link = m->referrers; link; link = link->next_user, ++count)
        out.put_name(link->user->name);
    return out.finish(result, count);
}

// The pairs first, then the names the pairs point to by their offset from the buffer start.
long query_symbols(loaded_module* m, answer_buffer& out, unsigned long* result) {
    unsigned long names = m->symbol_count * sizeof(module_symbol);
    for (unsigned long i = 0; i < m->symbol_count; ++i) {
        u32 pair[2] = {m->syms[i].value, u32(names)};
        out.put(pair, sizeof pair);
        names += strlen(m->syms[i].name) + 1;
    }
    for (unsigned long i = 0; i < m->symbol_count; ++i) out.put_name(m->syms[i].name);
    return out.finish(result, m->symbol_count);
}

long query_info(loaded_module* m, answer_buffer& out, unsigned long* result) {
    long use = module_has_field(m, 72) && m->can_unload ? -1 : m->use_count - 1;
    module_info_record info = {(unsigned long)m, m->size, m->flags, use};
    if (out.size < sizeof info) {
        if (user_write_value((unsigned long)sizeof info, result)) return -EFAULT;
        return -ENOSPC;
    }
    out.put(&info, sizeof info);
    return out.finish(result, sizeof info);
}

long query(loaded_module* m, int which, answer_buffer& out, unsigned long* result) {
    bool kernel = m == &kernel_image_module;
    switch (which) {
    case 0:
        return 0;
    case QM_MODULES:
        return query_modules(out, result);
    case QM_DEPS:
    case QM_REFS:
    case QM_SYMBOLS:
        if (which != QM_SYMBOLS && kernel) return -EINVAL;
        if (!module_can_query(m)) return user_write_value(0ul, result) ? -EFAULT : 0;
        if (which == QM_DEPS) return query_deps(m, out, result);
        if (which == QM_REFS) return query_refs(m, out, result);
        return query_symbols(m, out, result);
    case QM_INFO:
        if (kernel) return -EINVAL;
        return query_info(m, out, result);
    default:
        return -EINVAL;
    }
}

}  // namespace

extern "C" long sys_query_module(const char* user_name, int which, char* buffer,
                                 unsigned long size, unsigned long* result) {
    module_name name = {};
    if (user_name) {
        long error = module_name_get(user_name, &name);
        if (error) return error;
    }
    long error;
    {
        semaphore_guard locked(&module_calls_sem);
        loaded_module* m = user_name ? find_module(name.text) : &kernel_image_module;
        if (!m) {
            error = -ENOENT;
        } else {
            __atomic_add_fetch(&m->use_count, 1, __ATOMIC_SEQ_CST);
            answer_buffer out{.user = buffer, .size = size};
            error = query(m, which, out, result);
            __atomic_sub_fetch(&m->use_count, 1, __ATOMIC_SEQ_CST);
        }
    }
    if (user_name) module_name_put(&name);
    return error;
}

extern "C" long sys_get_kernel_syms(kernel_symbol_record* table) {
    semaphore_guard locked(&module_calls_sem);
    long count = 0;
    for (loaded_module* m = loaded_modules; m; m = m->next) count += m->symbol_count + 1;
    if (!table) return count;
    long written = 0;
    auto put = [&](u32 value, const char* prefix, const char* text) {
        kernel_symbol_record r = {};
        r.value = value;
        size_t n = strlen(prefix);
        memcpy(r.name, prefix, n);
        strncpy(r.name + n, text, sizeof r.name - 1 - n);
        if (user_write_block(&table[written], &r, sizeof r)) return false;
        ++written;
        return true;
    };
    for (loaded_module* m = loaded_modules; m; m = m->next) {
        if (!module_can_query(m)) continue;
        if (!put(u32((unsigned long)m), "#", m->name)) return written;
        for (unsigned long i = 0; i < m->symbol_count; ++i)
            if (!put(m->syms[i].value, "", m->syms[i].name)) return written;
    }
    return written;
}
