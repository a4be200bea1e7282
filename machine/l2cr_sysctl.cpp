// The "l2cr" tunable: the L2 cache control register shown decoded into words, and values
// written to it loaded with the cache's set-up sequence.
#include <asm/cputable.h>
#include <asm/l2cache.h>
#include <asm/uaccess.h>
#include <tavek/ctype.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/sysctl.h>

namespace {
const char* const size_names[] = {"2MB", "256KB", "512KB", "1MB"};
const char* const clock_names[] = {"clock disabled", "+1 clock", "+1.5 clock", "reserved(3)",
                                   "+2 clock", "+2.5 clock", "+3 clock", "reserved(7)"};
const char* const ram_names[] = {"flow-through burst SRAM", "reserved SRAM",
                                 "pipelined burst SRAM", "pipelined late-write SRAM"};
const char* const hold_names[] = {"0.5", "1.0", "(reserved2)", "(reserved3)"};

// Skips white space in the user text a byte at a time.
int skip_space(const char*& p, size_t& left) {
    while (left) {
        char c;
        if (user_read_value(c, p)) return -EFAULT;
        if (!isspace(c)) break;
        left--, p++;
    }
    return 0;
}
}  // namespace

int l2cr_describe(u32 value, char* buf, int size) {
    int n = snprintf(buf, size, "0x%08x: ", value);
    auto add = [&](const char* fmt, const char* word) {
        if (n < size) n += snprintf(buf + n, size - n, fmt, word);
    };
    add(" %s", value & 0x80000000 ? "enabled" : "disabled");
    add(", %sparity", value & 0x40000000 ? "" : "no ");
    add(", %s", size_names[(value >> 28) & 3]);
    add(", %s", clock_names[(value >> 25) & 7]);
    add(", %s", ram_names[(value >> 23) & 3]);
    if (value & 0x00400000) add("%s", ", data only");
    if (value & 0x00100000) add("%s", ", ZZ enabled");
    add(", %s", value & 0x00080000 ? "write-through" : "copy-back");
    if (value & 0x00040000) add("%s", ", testing");
    add(", %sns hold", hold_names[(value >> 16) & 3]);
    if (value & 0x8000) add("%s", ", DLL slow");
    if (value & 0x4000) add("%s", ", diff clock");
    if (value & 0x2000) add("%s", ", DLL bypass");
    add("%s", "\n");
    return n < size ? n : size - 1;
}

int l2cr_sysctl_handler(sysctl_entry*, int write, file* filp, void* buffer, size_t* length) {
    if (!cpu_has_feature(feature_l2_control)) return -EFAULT;
    long long& position = sysctl_file_position(filp);
    if (!write && position) {
        *length = 0;
        return 0;
    }
    size_t left = *length;
    const char* p = static_cast<const char*>(buffer);
    bool first = true;
    if (write) {
        while (left) {
            if (skip_space(p, left)) return -EFAULT;
            if (!left) break;
            char text[256];
            size_t take = left < 255 ? left : 255;
            if (user_read_block(text, p, take)) return -EFAULT;
            text[take] = 0;
            if (!isdigit(text[0])) break;
            char* end;
            unsigned long value = simple_strtoul(text, &end, 0);
            size_t consumed = size_t(end - text);
            if (consumed < left && *end && !isspace(*end)) break;
            left -= consumed, p += consumed;
            set_l2cr(value);
            first = false;
        }
        if (skip_space(p, left)) return -EFAULT;
        if (first) return -EINVAL;
    } else {
        char text[256];
        size_t n = size_t(l2cr_describe(get_l2cr(), text, sizeof(text)));
        if (n > left) n = left;
        if (user_write_block(buffer, text, n)) return -EFAULT;
        left -= n;
    }
    *length -= left;
    position += (long long)*length;
    return 0;
}
