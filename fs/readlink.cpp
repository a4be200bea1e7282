// The generic readlink: a link's text copied out, without its terminating zero.
#include <tavek/namei.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/export.h>
#include <asm/uaccess.h>

extern "C" int vfs_readlink(dentry*, char* user_buffer, int buflen, const char* text) {
    if (IS_ERR(text)) return int(PTR_ERR(text));
    unsigned len = strlen(text);
    // Compared unsigned: a negative length takes the whole text.
    if (len > unsigned(buflen)) len = unsigned(buflen);
    if (user_write_block(user_buffer, text, len)) return -EFAULT;
    return int(len);
}

EXPORT_SYMBOL(vfs_readlink);
