// The frame-buffer device file (major 29): reading, writing and mapping the screen memory,
// the mode, colour-map, panning, blanking and console-map requests, and /proc/fb.
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/file_table.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>
#include <tavek/vm_area.h>
#include <tavek/module.h>
#include <tavek/kmod.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/tty.h>
#include <asm/pgtable.h>
#include <asm/mmu.h>
#include <asm/uaccess.h>

namespace {

// Requests on the device file are served by turning its device number into a slot of registered_fb
// and calling that driver's operations. The slot is looked up on each call, not kept in the open
// file, so a board that has gone is noticed. fb_open takes a reference on the driver's module and
// fb_release drops it. Requests that depend on a console get it from fb_current_console.
// fb_proc_read stands apart and lists the occupied slots as text.
fb_info* slot_info(u16 device) {
    int i = GET_FB_IDX(device);
    return i >= 0 && i < FB_MAX ? registered_fb[i] : nullptr;
}

u16 file_device(file* f) { return u16(f->f_dentry->d_inode->i_rdev); }

// The device of an open file, or null when its slot emptied or it has no operations.
fb_info* file_info(file* f) {
    fb_info* info = slot_info(file_device(f));
    return info && info->ops ? info : nullptr;
}

void fb_request_driver_module(int slot) {
    char name[16];
    snprintf(name, sizeof name, "fb%d", slot);
    request_module(name);
}

// The screen memory of an open file and its length, or a negative error.
long screen_of(file* f, u8** base) {
    fb_info* info = file_info(f);
    if (!info || !info->disp) return -ENODEV;
    fb_fix_info fix = {};
    int r = info->ops->get_fix(&fix, fb_current_console(info), info);
    if (r) return r;
    *base = info->disp->screen_base;
    return long(fix.mem_length);
}

ssize_t fb_read(file* f, char* buf, size_t count, loff_t* ppos) {
    u8* base;
    long length = screen_of(f, &base);
    if (length < 0) return length;
    // The whole 64-bit position: its low 32 bits alone would wrap 4 GiB back to the start.
    unsigned long size = (unsigned long)length;
    // At or past the end, a read returns 0, the usual end of file.
    if (*ppos < 0 || u64(*ppos) >= size) return 0;
    unsigned long p = (unsigned long)*ppos;
    if (count >= size) count = size;
    // Comparing with size - p avoids a sum p + count that could wrap for a huge count. With size
    // 100 and p 90, a count of 50 becomes 10.
    if (count > size - p) count = size - p;
    if (!count) return 0;
    // The copy reports the bytes it did not move, so a partial copy advances the position by what
    // arrived, and only a copy of nothing is -EFAULT.
    unsigned long done = count - user_write_block(buf, base + p, count);
    if (!done) return -EFAULT;
    *ppos += done;
    return ssize_t(done);
}

ssize_t fb_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    u8* base;
    long length = screen_of(f, &base);
    if (length < 0) return length;
    unsigned long size = (unsigned long)length;
    // A position equal to size passes, unlike in fb_read: count is then cut to 0 and -ENOSPC
    // returned, while a write of 0 bytes there returns 0.
    if (*ppos < 0 || u64(*ppos) > size) return -ENOSPC;
    unsigned long p = (unsigned long)*ppos;
    int error = 0;
    if (count >= size) count = size;
    if (count > size - p) {
        count = size - p;
        error = -ENOSPC;
    }
    if (count) {
        unsigned long done = count - user_read_block(base + p, buf, count);
        // A shortened write reports its bytes; the error is returned only when nothing was
        // written.
        if (done) {
            *ppos += done;
            return ssize_t(done);
        }
        error = -EFAULT;
    }
    return error;
}

int fb_open(inode* node, file*) {
    int slot = GET_FB_IDX(u16(node->i_rdev));
    if (slot < 0 || slot >= FB_MAX) return -ENODEV;
    fb_info* info = registered_fb[slot];
    if (!info) {
        fb_request_driver_module(slot);
        // Loading the module may have registered a board in this slot, so it is read again.
        info = registered_fb[slot];
    }
    if (!info || !info->ops) return -ENODEV;
    loaded_module* owner = info->ops->owner;
    // Taken before the driver's open runs, so that the module cannot be unloaded under it; a
    // failed open gives the reference back.
    if (owner && !try_inc_mod_count(owner)) return -ENODEV;
    if (!info->ops->open) return 0;
    // The 1 marks an open through the device file; register_framebuffer passes 0 when it opens for
    // a console.
    int r = info->ops->open(info, 1);
    if (r && owner) module_ref_drop(owner);
    return r;
}

int fb_release(inode* node, file*) {
    fb_info* info = slot_info(u16(node->i_rdev));
    if (!info || !info->ops) return 0;
    if (info->ops->release) info->ops->release(info, 1);
    if (info->ops->owner) module_ref_drop(info->ops->owner);
    return 0;
}

// Any short copy counts as a failure, so no handler acts on a half-filled structure.
template <typename T> int copy_in(T* to, unsigned long arg) {
    return user_read_block(to, reinterpret_cast<const void*>(arg), sizeof(T)) ? -EFAULT : 0;
}
template <typename T> int copy_out(unsigned long arg, const T* from) {
    return user_write_block(reinterpret_cast<void*>(arg), from, sizeof(T)) ? -EFAULT : 0;
}

// Tries the mode with FB_ACTIVATE_TEST set first, and only if the driver accepts it applies the
// mode to each text console mapped to this board. A refusal is reported from the trial alone.
int fb_set_var_all(fb_var_info* var, int con, fb_info* info) {
    var->activate |= FB_ACTIVATE_TEST;
    int r = info->ops->set_var(var, con, info);
    var->activate &= ~u32(FB_ACTIVATE_TEST);
    if (r) return r;
    int slot = GET_FB_IDX(info->device);
    for (int i = 0; i < FB_CONSOLES; i++)
        if (fb_display[i].text_console && console_fb_map[i] == slot)
            info->ops->set_var(var, i, info);
    return 0;
}

int put_console_map(unsigned long arg) {
    console_map_request req;
    if (copy_in(&req, arg)) return -EFAULT;
    // Console 0 stands for all consoles and the rest count from 1, so FB_CONSOLES itself is valid.
    // The unsigned limit on framebuffer keeps the index below from being negative.
    if (req.console_number > FB_CONSOLES || req.framebuffer >= unsigned(FB_MAX)) return -EINVAL;
    int slot = int(req.framebuffer);
    if (!registered_fb[slot]) fb_request_driver_module(slot);
    if (!registered_fb[slot]) return -EINVAL;
    if (req.console_number == 0) {
        for (int i = 0; i < FB_CONSOLES; i++) fbcon_remap_console(i, slot);
    } else {
        fbcon_remap_console(int(req.console_number) - 1, slot);
    }
    return 0;
}

int fb_ioctl(inode*, file* f, unsigned cmd, unsigned long arg) {
    fb_info* info = file_info(f);
    if (!info) return -ENODEV;
    const fb_ops* ops = info->ops;
    int con = fb_current_console(info);
    int r;
    switch (cmd) {
    case FB_GET_VAR: {
        // Zeroed because the whole structure goes to user space, including fields the driver may
        // leave alone.
        fb_var_info var = {};
        if ((r = ops->get_var(&var, con, info))) return r;
        return copy_out(arg, &var);
    }
    case FB_PUT_VAR: {
        fb_var_info var;
        if (copy_in(&var, arg)) return -EFAULT;
        if (var.activate & FB_ACTIVATE_ALL) r = fb_set_var_all(&var, con, info);
        else r = ops->set_var(&var, con, info);
        if (r) return r;
        // The driver works on this copy through a pointer, so the caller gets back any values it
        // adjusted.
        return copy_out(arg, &var);
    }
    case FB_GET_FIX: {
        fb_fix_info fix = {};
        if ((r = ops->get_fix(&fix, con, info))) return r;
        return copy_out(arg, &fix);
    }
    case FB_GET_CMAP:
    case FB_PUT_CMAP: {
        fb_cmap cmap;
        if (copy_in(&cmap, arg)) return -EFAULT;
        // Only the header was copied in; its colour arrays are still user pointers, hence the 0,
        // as for kspc in fb_get_cmap.
        return cmd == FB_GET_CMAP ? ops->get_cmap(&cmap, 0, con, info)
                                  : ops->set_cmap(&cmap, 0, con, info);
    }
    case FB_PAN: {
        fb_var_info var;
        if (copy_in(&var, arg)) return -EFAULT;
        // Without a panning routine, the origin is the one position that can be granted.
        if (!ops->pan_display) return var.offset_x || var.offset_y ? -EINVAL : 0;
        if ((r = ops->pan_display(&var, con, info))) return r;
        return copy_out(arg, &var);
    }
    case FB_GET_CONSOLE_MAP: {
        console_map_request req;
        if (copy_in(&req, arg)) return -EFAULT;
        if (req.console_number < 1 || req.console_number > FB_CONSOLES) return -EINVAL;
        req.framebuffer = u32(int(console_fb_map[req.console_number - 1]));
        return copy_out(arg, &req);
    }
    case FB_PUT_CONSOLE_MAP:
        return put_console_map(arg);
    case FB_BLANK:
        if (!info->blank) return -EINVAL;
        info->blank(int(arg), info);
        return 0;
    default:
        if (!ops->ioctl) return -EINVAL;
        return ops->ioctl(f->f_dentry->d_inode, f, cmd, arg, con, info);
    }
}

// A touch past what was mapped is a bus error, never fresh anonymous memory.
page* fb_nopage(vm_area_struct*, unsigned long, int) { return nullptr; }
constinit vm_operations fb_area_ops = {.nopage = fb_nopage};

// Bytes in the whole pages that a range touches: start 0x1800 and length 0x1000 give 0x800 +
// 0x1000 + 0xfff = 0x27ff, rounded down to 0x2000. The 64-bit sum keeps a length near 4 GiB from
// wrapping.
u64 page_window(u32 start, u32 length) { return ((start & 0xfff) + u64(length) + 0xfff) & ~u64(0xfff); }

int fb_mmap(file* f, vm_area_struct* area) {
    // The limit keeps the byte offset below 4 GiB with 4 KiB pages.
    if (area->page_offset > 0xfffff) return -EINVAL;
    fb_info* info = file_info(f);
    if (!info) return -ENODEV;
    if (info->ops->mmap) {
        int r = info->ops->mmap(info, f, area);
        area->flags |= AREA_IO;
        return r;
    }
    int con = fb_current_console(info);
    fb_fix_info fix = {};
    int r = info->ops->get_fix(&fix, con, info);
    if (r) return r;
    u64 offset = u64(area->page_offset) << PAGE_SHIFT;
    u64 window = page_window(fix.mem_start, fix.mem_length);
    u64 start = fix.mem_start & ~u32(0xfff);
    // Offsets run through the screen window first and the register window after it: with a screen
    // window of 0x2000, offset 0x3000 is 0x1000 into the registers.
    if (offset >= window) {
        offset -= window;
        fb_var_info var = {};
        if ((r = info->ops->get_var(&var, con, info))) return r;
        // The registers can be mapped only while the mode has accel_flags 0.
        if (var.accel_flags) return -EINVAL;
        window = page_window(fix.mmio_start, fix.mmio_length);
        start = fix.mmio_start & ~u32(0xfff);
    }
    u64 length = area->end - area->start;
    if (length + offset > window) return -EINVAL;
    u64 phys = start + offset;
    area->page_offset = (unsigned long)(phys >> PAGE_SHIFT);
    area->flags |= AREA_IO | AREA_RESERVED;
    // Uncached and guarded, so that accesses reach the device instead of staying in the cache and
    // are not made speculatively.
    area->prot |= pte_no_cache | pte_guarded;
    area->ops = &fb_area_ops;
    if (remap_page_range(area->start, (unsigned long)phys, (unsigned long)length, u32(area->prot)))
        return -EAGAIN;
    return 0;
}

}

extern "C" constinit const file_operations fb_file_ops = {
    .read = fb_read,
    .write = fb_write,
    .ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
};

extern "C" int fb_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    int len = 0;
    for (int i = 0; i < FB_MAX; i++) {
        if (!registered_fb[i]) continue;
        // The name is cut to 40 characters, so a line takes at most 44 bytes and 32 slots fit in
        // one page.
        len += snprintf(page + len, unsigned(PAGE_SIZE - len), "%d %.40s\n", i,
                        registered_fb[i]->mode_name);
    }
    if (offset >= len) {
        *eof = 1;
        return 0;
    }
    *start = page + offset;
    int n = len - int(offset);
    // End of file is flagged only when the rest of the text fits in count; otherwise the reader
    // comes back with a larger offset.
    if (n > count) n = count;
    else *eof = 1;
    return n;
}
