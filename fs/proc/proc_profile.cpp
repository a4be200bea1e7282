// /proc/profile: the sample step, then the kernel's profile counters; any write clears them.
#include "proc_internal.h"
#include <tavek/file_table.h>
#include <tavek/init.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

namespace {

// Presents the step and the counters as one run of bytes, positions 0 to 3 being the step, and a
// single read may cross from one to the other.
ssize_t read_profile(file*, char* buffer, size_t count, loff_t* ppos) {
    loff_t p = *ppos;
    loff_t size = loff_t(profile_len + 1) * sizeof(u32);
    if (p < 0 || p >= size) return 0;
    if (count > size_t(size - p)) count = size_t(size - p);
    size_t read = 0;
    // The step is a big-endian word, like the processor's own.
    u32 step = u32(1) << profile_shift;
    const u8* step_bytes = reinterpret_cast<const u8*>(&step);
    while (p < loff_t(sizeof(u32)) && read < count) {
        if (user_write_block(buffer, &step_bytes[p], 1)) return -EFAULT;
        buffer++, p++, read++;
    }
    if (read < count) {
        // The loop above ends with room left only when p is at least 4, so the subtraction stays
        // inside the counters: p = 6 starts at their byte 2.
        if (user_write_block(buffer,
                             reinterpret_cast<const char*>(profile_counts) + p - sizeof(u32),
                             count - read))
            return -EFAULT;
        read = count;
    }
    *ppos += loff_t(read);
    return ssize_t(read);
}

ssize_t write_profile(file*, const char*, size_t count, loff_t*) {
    // The written bytes are not looked at, and the full count is reported as consumed.
    memset(profile_counts, 0, profile_len * sizeof(u32));
    return ssize_t(count);
}

}  // namespace

constexpr file_operations proc_profile_operations = {
    .read = read_profile,
    .write = write_profile,
};
