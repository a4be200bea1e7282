// Path names copied in from user memory into "names_cache" buffers.
#include <tavek/namei.h>
#include <tavek/slab.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" {

// Copies a path from user memory into a cache buffer that the caller frees with putname, or
// returns an error pointer with the buffer already freed. Below the top of user space the length
// is cut to what remains: 100 bytes under it, len is 100, and a copy that fills all 100 gives
// -ENAMETOOLONG. An empty path is refused with -ENOENT.
char* getname(const char* user_path) {
    auto* page = static_cast<char*>(kmem_cache_alloc(names_cache, gfp_kernel));
    if (!page) return ERR_PTR<char>(-ENOMEM);
    long len = PATH_MAX;
    if (current->thread.address_limit != 0) {
        unsigned long address = (unsigned long)user_path;
        if (address >= user_space_top) {
            kmem_cache_free(names_cache, page);
            return ERR_PTR<char>(-EFAULT);
        }
        if (user_space_top - address < (unsigned long)len) len = long(user_space_top - address);
    }
    long copied = user_string_copy(page, user_path, len);
    int error = 0;
    if (copied < 0)
        error = -EFAULT;
    else if (copied == 0)
        error = -ENOENT;
    else if (copied >= len)
        error = -ENAMETOOLONG;
    if (error) {
        kmem_cache_free(names_cache, page);
        return ERR_PTR<char>(error);
    }
    return page;
}

void putname(const char* name) { kmem_cache_free(names_cache, const_cast<char*>(name)); }

}  // extern "C"

EXPORT_SYMBOL(getname);
