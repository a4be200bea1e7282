// /proc/scsi: the list of attached devices, the command language written to it, and one
// directory per host driver with a file per host.
#include "scsi_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/proc_fs.h>
#include <asm/uaccess.h>

namespace {

// The caller's text in a fresh page, terminated; a negative error number when that fails.
long copy_command(const char* user, unsigned long count, unsigned long limit, char** out) {
    // The page belongs to the caller only after a return of 0. Both failures leave out untouched,
    // and a failed copy from user space frees the page first.
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!page) return -ENOMEM;
    if (user_read_block(page, user, count)) {
        free_page(reinterpret_cast<unsigned long>(page));
        return -EFAULT;
    }
    // With count equal to limit there is no room for the terminator, so that caller must test the
    // last byte itself, as scsi_proc_command does.
    if (count < limit) page[count] = 0;
    *out = page;
    return 0;
}

void print_bytes(char* out, int* len, const char* field, int n) {
    for (int i = 0; i < n; ++i) {
        u8 c = u8(field[i]);
        *len += sprintf(out + *len, "%c", (c > 0x1F && c < 0x80) ? c : ' ');
    }
}

// Four numbers, each one character after the end of the previous one; a missing one is 0.
void read_address(char* p, int* v) {
    for (int i = 0; i < 4; ++i) {
        // simple_strtoul moves p to the first character it can't use, and base 0 also accepts 0x
        // and octal forms. "1 0 5 0" gives 1, 0, 5, 0, while "2" gives 2, 0, 0, 0 because p then
        // rests on the terminator.
        v[i] = *p ? int(simple_strtoul(p, &p, 0)) : 0;
        if (*p) ++p;
    }
}

scsi_host* host_by_number(int n) {
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->host_no == n) return h;
    return nullptr;
}

// Serves both directions: add_single refuses an address that is found here, and remove_single
// needs one.
scsi_device* device_at(scsi_host* h, int channel, int id, int lun) {
    for (scsi_device* d = h->devices; d; d = d->next)
        if (d->channel == u32(channel) && d->id == u32(id) && d->lun == u32(lun)) return d;
    return nullptr;
}

// "scsi log " is 9 characters, so the token starts at text + 9. scsi_proc_command has already
// checked that the text is longer than 10, which keeps that position inside it. The token is cut
// off in place, so the page is modified.
int log_command(char* text) {
    char* token = text + 9;
    char* end = token;
    while (*end && *end != ' ' && *end != '\t') ++end;
    // A word with nothing behind it carries no level, so just the two global settings are
    // accepted. The compare is by prefix, which lets the newline of an echo pass.
    if (!*end) {
        if (!strncmp(token, "all", 3)) scsi_logging_level = ~0u;
        else if (!strncmp(token, "none", 4)) scsi_logging_level = 0;
        else return -EINVAL;
    } else {
        *end = 0;
        // Each facility has three bits, so the level is cut to 0..7; a 9 becomes 1.
        unsigned level = unsigned(simple_strtoul(end + 1, nullptr, 0)) & 7;
        static const struct {
            const char* name;
            int shift;
        } fields[] = {
            {"error", SCSI_LOG_ERROR_SHIFT},       {"timeout", SCSI_LOG_TIMEOUT_SHIFT},
            {"scan", SCSI_LOG_SCAN_SHIFT},         {"mlqueue", SCSI_LOG_MLQUEUE_SHIFT},
            {"mlcomplete", SCSI_LOG_MLCOMPLETE_SHIFT}, {"llqueue", SCSI_LOG_LLQUEUE_SHIFT},
            {"llcomplete", SCSI_LOG_LLCOMPLETE_SHIFT}, {"hlqueue", SCSI_LOG_HLQUEUE_SHIFT},
            {"hlcomplete", SCSI_LOG_HLCOMPLETE_SHIFT}, {"ioctl", SCSI_LOG_IOCTL_SHIFT},
        };
        bool found = false;
        for (auto& f : fields)
            if (!strcmp(token, f.name)) {
                // Only the facility's own three bits change. With a shift of 3 and level 5, mask
                // 0x38 is cleared and 0x28 set.
                scsi_logging_level = (scsi_logging_level & ~(7u << f.shift)) | (level << f.shift);
                found = true;
            }
        if (!found) return -EINVAL;
    }
    printk("<6>scsi logging level set to 0x%8.8x\n", scsi_logging_level);
    return -EINVAL;
}

// "scsi add-single-device " is 23 characters, which is where the address begins. A text of just
// that length reads as 0 0 0 0. Returning count tells the writer that the whole text was taken.
int add_single(char* text, unsigned long count) {
    // The numbers must be in the text: past its end lies whatever the page held.
    if (strlen(text) < 23) return -EINVAL;
    int v[4];
    read_address(text + 23, v);
    printk("<6>scsi singledevice %d %d %d %d\n", v[0], v[1], v[2], v[3]);
    scsi_host* h = host_by_number(v[0]);
    if (!h) return -ENXIO;
    // An occupied address must not be scanned again, or the list could hold two devices for it.
    if (device_at(h, v[1], v[2], v[3])) return -ENOSYS;
    scan_scsis(h, 1, u32(v[1]), u32(v[2]), u32(v[3]));
    return int(count);
}

// "scsi remove-single-device " is 26 characters. The order matters: users are ruled out first,
// then the upper drivers let go, and only then are the command blocks, the list link, the queue
// and the memory taken away.
int remove_single(char* text) {
    if (strlen(text) < 26) return -EINVAL;
    int v[4];
    read_address(text + 26, v);
    scsi_host* h = host_by_number(v[0]);
    if (!h) return -ENODEV;
    scsi_device* d = device_at(h, v[1], v[2], v[3]);
    if (!d) return -ENODEV;
    if (d->access_count) return -EBUSY;
    for (scsi_device_template* t = scsi_devicelist; t; t = t->next)
        if (t->detach) t->detach(d);
    // Each upper driver had its chance to detach; a count left over means one still holds the
    // device, so it must not be freed.
    if (d->attached) return -EBUSY;
    if (h->hostt->revoke) h->hostt->revoke(d);
    scsi_drop_commandblocks(d);
    // The first device has no prev, so the host's list head has to move instead.
    if (d->prev) d->prev->next = d->next;
    else h->devices = d->next;
    if (d->next) d->next->prev = d->prev;
    blk_cleanup_queue(&d->request_queue);
    kfree(d);
    return 0;
}

// data is the host stored by build_proc_dir_entries. The last argument of proc_info is the
// direction, 0 for reading and 1 for writing. A reply shorter than count marks the end of the
// file.
int host_read(char* page, char** start, long offset, int count, int* eof, void* data) {
    auto* h = static_cast<scsi_host*>(data);
    int n;
    if (h->hostt->proc_info) n = h->hostt->proc_info(page, start, offset, count, h->host_no, 0);
    else n = scsi_proc_generic_info(page, start, offset, count, h->hostt->info, h);
    if (n < count) *eof = 1;
    return n;
}

int host_write(file*, const char* buffer, unsigned long count, void* data) {
    auto* h = static_cast<scsi_host*>(data);
    // Staying below the 4096 limit means copy_command has room for the terminator, so no test of
    // the last byte is needed here.
    if (count > 3072) return -EOVERFLOW;
    // A host without a writer has nothing to take the text.
    if (!h->hostt->proc_info) return -EINVAL;
    char* page;
    if (long e = copy_command(buffer, count, 4096, &page)) return int(e);
    char* start = nullptr;
    int r = h->hostt->proc_info(page, &start, 0, int(count), h->host_no, 1);
    // The page goes back as soon as the driver returns, so proc_info must not keep a pointer into
    // it.
    free_page(reinterpret_cast<unsigned long>(page));
    return r;
}

int devices_write(file* f, const char* buffer, unsigned long count, void*) {
    return scsi_proc_command(f, buffer, count);
}

}  // namespace

extern "C" {
// Null while /proc/scsi does not exist; code that adds or removes entries below it tests this
// first.
proc_entry* proc_scsi;

// The text is rebuilt on each call and the wanted part cut out. For 30 characters, offset 10 and
// length 15, start is buffer + 10 and 15 is returned; at offset 30 the result is 0.
int scsi_proc_generic_info(char* buffer, char** start, long offset, int length,
                           const char* (*info)(scsi_host*), scsi_host* host) {
    int len = (info && host) ? sprintf(buffer, "%s\n", info(host))
                             : sprintf(buffer, "The driver does not yet support the proc-fs\n");
    *start = buffer + offset;
    // Past the end is the end, not an error number.
    int n = offset < len ? len - int(offset) : 0;
    return n > length ? length : n;
}

// Appends at buffer + len and hands back just the size added; advancing len is left to the caller.
void proc_print_scsidevice(scsi_device* d, char* buffer, int* size, int len) {
    int n = len;
    n += sprintf(buffer + n, "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: ",
                 d->host->host_no, d->channel, d->id, d->lun);
    print_bytes(buffer, &n, d->vendor, 8);
    n += sprintf(buffer + n, " Model: ");
    print_bytes(buffer, &n, d->model, 16);
    n += sprintf(buffer + n, " Rev: ");
    print_bytes(buffer, &n, d->rev, 4);
    n += sprintf(buffer + n, "\n");
    // A type outside the table, such as the -1 that scsi_get_host_dev sets, must not index it.
    n += sprintf(buffer + n, "  Type:   %s ",
                 d->type >= 0 && d->type < 14 ? scsi_device_types[d->type] : "Unknown          ");
    // Levels above 1 are stored one higher than the revision printed. Level 1 prints 01, level 2
    // prints 01 with CCS, and level 3 prints 02.
    n += sprintf(buffer + n, "               ANSI SCSI revision: %02x",
                 d->scsi_level - (d->scsi_level > 1));
    n += sprintf(buffer + n, d->scsi_level == 2 ? " CCS\n" : "\n");
    *size = n - len;
}

int scsi_proc_devices_read(char* buffer, char** start, long offset, int length) {
    bool any = false;
    for (scsi_host* h = scsi_hostlist; h; h = h->next)
        if (h->devices) any = true;
    int len = sprintf(buffer, "Attached devices: %s\n", any ? "" : "none");
    // begin is the file position of buffer[0], and pos that of the end of the text so far. Text
    // wholly before offset is overwritten. With a 19-byte header, 160-byte entries, offset 200 and
    // length 100, the first entry ends at 179 and is dropped, the second ends at 339, start is
    // buffer + 21, and 139 bytes are clipped to 100.
    long begin = 0, pos = len;
    for (scsi_host* h = scsi_hostlist; h && pos <= offset + length; h = h->next)
        for (scsi_device* d = h->devices; d; d = d->next) {
            int size;
            proc_print_scsidevice(d, buffer, &size, len);
            len += size;
            pos = begin + len;
            if (pos < offset) {
                len = 0;
                begin = pos;
            }
            // Leaves the inner loop only; the outer condition makes the same test and ends the
            // walk.
            if (pos > offset + length) break;
        }
    *start = buffer + (offset - begin);
    len -= int(offset - begin);
    // An offset past the last entry gives a negative rest, which must read as end of file.
    if (len < 0) len = 0;
    if (len > length) len = length;
    return len;
}

int scsi_proc_command(file*, const char* user, unsigned long count) {
    if (!user || count > 4096) return -EINVAL;
    char* text;
    if (long e = copy_command(user, count, 4096, &text)) return int(e);
    // Owns the release of the page: each exit after the copy goes through here. The argument is
    // evaluated first, so a handler has finished with the text before it is freed.
    auto done = [text](int r) {
        free_page(reinterpret_cast<unsigned long>(text));
        return r;
    };
    if (count == 4096 && text[4095]) return done(-EINVAL);
    // More than 10 characters guarantees that the fixed offsets 5, 9 and 10 used below lie inside
    // the text.
    if (strlen(text) <= 10 || strncmp(text, "scsi", 4)) return done(-EINVAL);
    char* word = text + 5;
    if (!strncmp(word, "dump", 4)) {
        if (!text[10]) return done(-EINVAL);
        scsi_status_dump(int(simple_strtoul(text + 10, nullptr, 0)));
        return done(-EINVAL);
    }
    if (!strncmp(word, "log", 3)) return done(log_command(text));
    if (!strncmp(word, "add-single-device", 17)) return done(add_single(text, count));
    if (!strncmp(word, "remove-single-device", 20)) return done(remove_single(text));
    return done(-EINVAL);
}

// Walks the registered hosts, so it must run after detect has put them on scsi_hostlist. Without
// /proc/scsi or a proc_name it does nothing.
void build_proc_dir_entries(scsi_host_template* t) {
    if (!proc_scsi || !t->proc_name) return;
    t->proc_dir = proc_mkdir(t->proc_name, proc_scsi);
    if (!t->proc_dir) {
        printk("<3>Unable to proc_mkdir in scsi/build_proc_dir_entries");
        return;
    }
    t->proc_dir->owner = t->module;
    for (scsi_host* h = scsi_hostlist; h; h = h->next) {
        if (h->hostt != t) continue;
        // Fits the longest int, 11 characters with its sign, plus the terminator.
        char name[12];
        sprintf(name, "%d", h->host_no);
        proc_entry* e = create_proc_entry(name, 0100644, t->proc_dir);
        if (!e) {
            // The host works on without its file.
            printk("Not enough memory to register SCSI HBA in /proc/scsi !\n");
            continue;
        }
        e->read_proc = host_read;
        e->write_proc = host_write;
        // The entry holds a bare pointer to the host, so scsi_remove_host_template removes the
        // file before the host is freed.
        e->data = h;
        e->owner = t->module;
    }
}

int scsi_proc_setup() {
    proc_scsi = proc_mkdir("scsi", nullptr);
    if (!proc_scsi) {
        printk("<3>cannot init /proc/scsi\n");
        return -ENOMEM;
    }
    proc_entry* e = create_proc_entry("scsi", 0, proc_scsi);
    if (!e) {
        printk("<3>cannot init /proc/scsi/scsi\n");
        // The half-made directory is taken back and the pointer cleared, so that host drivers
        // registered later skip their proc entries.
        remove_proc_entry("scsi", nullptr);
        proc_scsi = nullptr;
        return -ENOMEM;
    }
    e->get_info = scsi_proc_devices_read;
    e->write_proc = devices_write;
    return 0;
}

void scsi_proc_teardown() {
    if (!proc_scsi) return;
    // The file inside goes before the directory that holds it.
    remove_proc_entry("scsi", proc_scsi);
    remove_proc_entry("scsi", nullptr);
    proc_scsi = nullptr;
}
}
