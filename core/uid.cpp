// The per-user records: one per real uid in use, found through 256 hash chains, counting
// the user's tasks and open files so that their limits can be enforced.
#include <tavek/initcalls.h>
#include <tavek/user.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

namespace {

constexpr unsigned uid_hash_size = 256;
constinit user_struct* uid_hash[uid_hash_size];
constinit kmem_cache* uid_cache = nullptr;

unsigned uid_hash_index(uid_t uid) { return (uid ^ (uid >> 8)) & (uid_hash_size - 1); }

void uid_hash_insert(user_struct* up) {
    user_struct** head = &uid_hash[uid_hash_index(up->uid)];
    up->next = *head;
    if (up->next) up->next->pprev = &up->next;
    *head = up;
    up->pprev = head;
}

void uid_hash_remove(user_struct* up) {
    if (up->next) up->next->pprev = up->pprev;
    *up->pprev = up->next;
    up->next = nullptr;
    up->pprev = nullptr;
}

user_struct* uid_hash_find(uid_t uid) {
    for (user_struct* up = uid_hash[uid_hash_index(uid)]; up; up = up->next) {
        if (up->uid == uid) {
            __atomic_add_fetch(&up->count, 1, __ATOMIC_SEQ_CST);
            return up;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" constinit user_struct root_user = {1, 1, 0, nullptr, nullptr, 0};

extern "C" user_struct* user_struct_get(uid_t uid) {
    if (user_struct* up = uid_hash_find(uid)) return up;
    if (!uid_cache) return nullptr;
    auto* fresh = static_cast<user_struct*>(kmem_cache_alloc(uid_cache, gfp_kernel));
    if (!fresh) return nullptr;
    *fresh = {1, 0, 0, nullptr, nullptr, uid};
    // The allocation may have slept while another task made the same record.
    if (user_struct* up = uid_hash_find(uid)) {
        kmem_cache_free(uid_cache, fresh);
        return up;
    }
    uid_hash_insert(fresh);
    return fresh;
}

extern "C" void user_struct_put(user_struct* up) {
    if (!up) return;
    if (__atomic_sub_fetch(&up->count, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (up->pprev) uid_hash_remove(up);
    // The root record is static: it leaves the chain but never goes to the cache.
    if (up != &root_user) kmem_cache_free(uid_cache, up);
}

extern "C" int uid_cache_boot_init() {
    if (uid_cache) return 0;
    uid_cache = kmem_cache_create("uid_cache", sizeof(user_struct), 0, slab_hwcache_align,
                                  nullptr, nullptr);
    if (!uid_cache) panic("Cannot create uid taskcount SLAB cache\n");
    if (!root_user.pprev) uid_hash_insert(&root_user);
    return 0;
}

EXPORT_SYMBOL(root_user);
