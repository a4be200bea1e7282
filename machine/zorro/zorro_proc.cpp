// /proc/bus/zorro: the list of boards, and one file per board holding its expansion record
// as the Amiga side lays it out.
#include <tavek/initcalls.h>
#include <amiga/amigahw.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/proc_fs.h>
#include <tavek/string.h>
#include <tavek/zorro.h>

namespace {
constexpr long long record_size = 68;

void put_be32(u8* p, u32 v) {
    p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}
void put_be16(u8* p, u16 v) { p[0] = u8(v >> 8), p[1] = u8(v); }

void record_fill(const zorro_device* dev, u8 (&rec)[record_size]) {
    memset(rec, 0, sizeof(rec));
    memcpy(rec + 16, &dev->rom, sizeof(dev->rom));
    put_be32(rec + 32, dev->resource.start);
    put_be32(rec + 36, dev->resource.end - dev->resource.start + 1);
    put_be16(rec + 40, dev->slotaddr);
    put_be16(rec + 42, dev->slotsize);
}
}  // namespace

int zorro_devices_get_info(char* page, char** start, long offset, int count) {
    long begin = 0;
    int len = 0;
    for (unsigned i = 0; i < zorro_num_autocon; i++) {
        const zorro_device* dev = &zorro_autocon[i];
        const resource& r = dev->resource;
        len += sprintf(page + len, "%02x\t%08x\t%08lx\t%08lx\t%02x\n", i, dev->id,
                       (unsigned long)r.start, (unsigned long)(r.end - r.start + 1),
                       dev->rom.type);
        if (len + begin < offset) {
            begin += len;
            len = 0;
        }
        if (len + begin >= offset + count) break;
    }
    *start = page + (offset - begin);
    len -= int(offset - begin);
    if (len > count) len = count;
    if (len < 0) len = 0;
    return len;
}

long zorro_record_read(const zorro_device* dev, char* buffer, size_t count, long long* position) {
    long long pos = *position;
    if (pos < 0 || pos >= record_size) return 0;
    if ((unsigned long long)count > (unsigned long long)(record_size - pos)) count = size_t(record_size - pos);
    u8 rec[record_size];
    record_fill(dev, rec);
    if (user_write_block(buffer, rec + pos, count)) return -EFAULT;
    *position = pos + (long long)count;
    return long(count);
}

long long zorro_record_seek(long long* position, long long offset, int origin) {
    long long to;
    switch (origin) {
    case 0: to = offset; break;
    case 1: to = *position + offset; break;
    case 2: to = record_size + offset; break;
    default: return -EINVAL;
    }
    if (to < 0 || to > record_size) return -EINVAL;
    *position = to;
    return to;
}

int zorro_proc_init() {
    if (!(amiga_hw_present & ZORRO)) return 0;
    proc_entry* dir = proc_mkdir("zorro", proc_bus);
    if (!dir) return 0;
    if (proc_entry* e = create_proc_entry("devices", 0, dir)) e->get_info = zorro_devices_get_info;
    for (unsigned i = 0; i < zorro_num_autocon; i++) {
        char name[4];
        snprintf(name, sizeof(name), "%02x", i);
        proc_entry* e = create_proc_entry(name, 0, dir);
        if (!e) return -ENOMEM;
        e->size = sizeof(zorro_device);
        e->data = &zorro_autocon[i];
    }
    return 0;
}
