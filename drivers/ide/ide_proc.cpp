// /proc/ide: a directory per interface and per drive with their texts, the settings file
// that reads and writes the drive's tunables, and the interfaces' config file.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/ctype.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/proc_fs.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/stat.h>
#include <asm/uaccess.h>
#include <tavek/errno.h>

namespace {

// Publishes drives and interfaces under /proc/ide and accepts writes to the settings, driver and
// config files. Entries are built from tables; the data pointer stored in each one is cast back to
// a drive or an interface by its callbacks. Readers format their whole text into the page and let
// proc_ide_finish cut out the piece asked for. Writers copy the user's text into the kernel first,
// and settings and config check it completely before going further. A non-null proc pointer marks
// an existing directory, which makes creation and removal repeatable.
constinit proc_entry* proc_ide_root = nullptr;

ide_drive* drive_of(void* data) { return static_cast<ide_drive*>(data); }
hwif* hwif_of(void* data) { return static_cast<hwif*>(data); }

const char* chipset_name(u32 c) {
    static const char* const names[] = {"(none)", "generic", "pci", "cmd640", "dtc2278",
                                         "ali14xx", "qd65xx", "umc8672", "ht6560b", "pdc4030",
                                         "rz1000", "trm290", "cmd646", "cy82c693", "4drives",
                                         "pmac"};
    // The table has 16 names in the order of the chipset values, so a new chipset needs both a
    // name and a higher bound.
    return c < 16 ? names[c] : "(unknown)";
}

int read_drivers(char* page, char** start, long off, int count, int* eof, void*) {
    int len = 0;
    for (ide_module* m = ide_modules; m; m = m->next)
        if (m->info) len += sprintf(page + len, "%s version %s\n", m->info->name, m->info->version);
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_channel(char* page, char** start, long off, int count, int* eof, void* data) {
    int len = sprintf(page, "%c\n", hwif_of(data)->channel ? '1' : '0');
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_mate(char* page, char** start, long off, int count, int* eof, void* data) {
    hwif* mate = hwif_of(data)->mate;
    // A linked mate counts only if its probe found something; otherwise it is shown as none.
    int len = mate && mate->present ? sprintf(page, "%s\n", mate->name) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_imodel(char* page, char** start, long off, int count, int* eof, void* data) {
    int len = sprintf(page, "%s\n", chipset_name(hwif_of(data)->chipset));
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_config(char* page, char** start, long off, int count, int* eof, void*) {
    int len = sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

// Copies a user write into a zero-ended kernel text, or fails.
char* user_text(const char* buffer, unsigned long count) {
    // With the closing zero the block is at most 4096 bytes. Too long a text, lack of memory and a
    // failed copy all give null, which the writers report as -EFAULT. On success the caller must
    // free the text.
    if (count > 4095) return nullptr;
    char* text = static_cast<char*>(kmalloc(count + 1, gfp_kernel));
    if (!text) return nullptr;
    if (user_read_block(text, buffer, count)) {
        kfree(text);
        return nullptr;
    }
    text[count] = 0;
    return text;
}

// Reads exactly n hexadecimal digits, highest first: "1f" gives 31. Eight digits fill the result,
// so n must not exceed 8, and n = 0 succeeds with zero, which is why callers check for an empty
// run themselves.
bool xdigits(const char* p, int n, u32* value) {
    u32 v = 0;
    for (int i = 0; i < n; ++i) {
        char c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | u32(d);
    }
    *value = v;
    return true;
}

int config_error(const char* msg, const char* at) {
    char shown[16];
    int n = 0;
    // Shows at most 15 characters of the faulty item, up to the line end, with unprintable ones
    // replaced so that they cannot disturb the log.
    for (; n < 15 && at[n] && at[n] != '\n'; ++n) shown[n] = isprint(at[n]) ? at[n] : '?';
    shown[n] = 0;
    printk("parse error\n");
    printk("proc_ide: error: %s: '%s'\n", msg, shown);
    // Returned rather than just printed, so a caller can assign the result to rc, which also stops
    // its loops.
    return -EINVAL;
}

int write_config(file*, const char* buffer, unsigned long count, void* data) {
    hwif* h = hwif_of(data);
    if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
    char* text = user_text(buffer, count);
    if (!text) return -EFAULT;
    int rc = int(count);
    // The first pass checks the syntax of the whole text. Only a faultless text reaches the
    // second, which waits for the channels before going over the items again.
    for (int pass = 0; pass < 2 && rc > 0; ++pass) {
        if (pass == 1) {
            unsigned long deadline = jiffies + 300;
            bool busy;
            do {
                // The mate's group counts too, so the write waits until both channels are idle,
                // for at most 300 ticks.
                busy = (h->group && h->group->busy) ||
                       (h->mate && h->mate->group && h->mate->group->busy);
            } while (busy && time_before(jiffies, deadline));
            if (busy) {
                printk("/proc/ide/%s/config: channel(s) busy, cannot write\n", h->name);
                rc = -EBUSY;
                break;
            }
        }
        const char* p = text;
        while (*p && rc > 0) {
            while (isspace(*p)) ++p;
            if (!*p) break;
            const char* item = p;
            if (*p == 'P') { rc = config_error("not a PCI device", item); break; }
            if (*p != 'R') { rc = config_error("expected 'R' or 'P'", item); break; }
            ++p;
            int n = 0;
            // An item such as "R40:0f" gives reg 0x40 and val 0x0f. The register takes one to four
            // digits.
            u32 reg, val;
            while (n < 4 && isxdigit(p[n])) ++n;
            if (!n || !xdigits(p, n, &reg)) { rc = config_error("bad/missing register number", item); break; }
            p += n;
            if (*p != ':') { rc = config_error("missing ':'", item); break; }
            ++p;
            n = 0;
            while (isxdigit(p[n])) ++n;
            // The whole run of digits is counted before the length is judged, so three or nine
            // digits are refused instead of being read as a shorter value. It also keeps xdigits
            // within its 32 bits.
            if ((n != 2 && n != 4 && n != 8) || !xdigits(p, n, &val)) {
                rc = config_error("bad data, 2/4/8 digits required", item);
                break;
            }
            p += n;
            // Without this check, items written together, such as "R40:0fR41:00", would pass as
            // two.
            if (*p && !isspace(*p)) { rc = config_error("expected whitespace after data", item); break; }
            // This platform has no configuration registers: the write is only checked.
        }
    }
    kfree(text);
    return rc;
}

int read_identify(char* page, char** start, long off, int count, int* eof, void* data) {
    ide_drive* drive = drive_of(data);
    int len = 0;
    u8 regs[8] = {}, hob[8] = {};
    regs[TF_NSECTOR] = 1;
    // Packet devices reject plain IDENTIFY, so the command follows the media type.
    regs[TF_COMMAND] = drive->media == ide_disk ? WIN_IDENTIFY : WIN_PIDENTIFY;
    u8* raw = reinterpret_cast<u8*>(page);
    // The page serves twice: the drive's 512 raw bytes go to its start and the text is built
    // behind them. A failed command leaves a single empty line.
    if (ide_wait_taskfile(drive, regs, hob, raw)) {
        len = sprintf(page, "\n");
    } else {
        char* out = page + 512;
        for (int i = 0; i < 256; ++i) {
            // The two steps together take the first byte as the low half of the word: bytes 5a 04
            // print as 045a.
            u16 w = u16(raw[2 * i] << 8 | raw[2 * i + 1]);
            w = u16(w << 8 | w >> 8);
            out += sprintf(out, "%04x%c", w, (i & 7) == 7 ? '\n' : ' ');
        }
        len = int(out - (page + 512));
        // 256 words of five characters make 1280 bytes, which reach past offset 512, so source and
        // target overlap and memcpy would not do.
        memmove(page, page + 512, size_t(len));
    }
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_settings(char* page, char** start, long off, int count, int* eof, void* data) {
    ide_drive* drive = drive_of(data);
    char* out = page;
    out += sprintf(out, "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n");
    out += sprintf(out, "----\t\t\t-----\t\t---\t\t---\t\t----\n");
    // Stopping at 3800 keeps the rest of the page free for the row begun last. Settings beyond
    // that point are not shown.
    for (ide_setting* s = drive->settings; s && out < page + 3800; s = s->next) {
        out += sprintf(out, "%-24s", s->name);
        int v = ide_setting_read(drive, s);
        // A negative result means the value cannot be read; others are scaled to the unit shown to
        // the user.
        if (v >= 0)
            out += sprintf(out, "%-16d", v * s->mul_factor / s->div_factor);
        else
            out += sprintf(out, "%-16s", "write-only");
        // The minimum rounds up and the maximum down, so both stay valid when written back. With
        // factor 1 and divisor 2, a range of 1 to 255 shows as 1 to 127, which settings_pass
        // converts to 2 and 254.
        int mn = (s->min * s->mul_factor + s->div_factor - 1) / s->div_factor;
        int mx = s->max * s->mul_factor / s->div_factor;
        out += sprintf(out, "%-16d%-16d", mn, mx);
        if (s->rw & SETTING_READ) out += sprintf(out, "r");
        if (s->rw & SETTING_WRITE) out += sprintf(out, "w");
        out += sprintf(out, "\n");
    }
    return proc_ide_finish(page, start, off, count, eof, int(out - page));
}

// One pass over "name:value" items; applies them when `apply` is set.
bool settings_pass(ide_drive* drive, const char* p, bool apply) {
    while (*p) {
        while (isspace(*p)) ++p;
        if (!*p) break;
        char name[32];
        int n = 0;
        while (*p && *p != ':' && !isspace(*p)) {
            // A name has at most 30 characters, which leaves room for the closing zero in the
            // 32-byte array.
            if (n >= 30) return false;
            name[n++] = *p++;
        }
        name[n] = 0;
        if (!n || *p != ':') return false;
        ++p;
        // Values are plain decimal digits; a sign is refused, so "name:-1" fails here.
        if (!isdigit(*p)) return false;
        unsigned long v = 0;
        while (isdigit(*p)) {
            v = v * 10 + unsigned(*p++ - '0');
            if (v > 0x7fffffff) return false;
        }
        if (*p && !isspace(*p)) return false;
        ide_setting* s = ide_setting_by_name(drive, name);
        // The factor divides in the next step, so zero must be excluded.
        if (!s || s->mul_factor <= 0) return false;
        // In 64 bits: a large value times the divisor wraps a 32-bit long into range.
        s64 scaled = s64(v) * s->div_factor / s->mul_factor;
        // The limits are in the stored unit, so the comparison comes after scaling. A value that
        // passes lies between min and max, which makes the cast to int below exact.
        if (scaled < s->min || scaled > s->max) return false;
        if (apply) ide_setting_write(drive, s, int(scaled));
    }
    return true;
}

int write_settings(file*, const char* buffer, unsigned long count, void* data) {
    ide_drive* drive = drive_of(data);
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    char* text = user_text(buffer, count);
    if (!text) return -EFAULT;
    int rc = int(count);
    // The trial pass changes nothing, so a mistake in the last item keeps the earlier ones from
    // being applied.
    if (!settings_pass(drive, text, false)) {
        printk("proc_ide_write_settings(): parse error\n");
        rc = -EINVAL;
    } else {
        settings_pass(drive, text, true);
    }
    kfree(text);
    return rc;
}

int read_capacity(char* page, char** start, long off, int count, int* eof, void* data) {
    ide_drive* drive = drive_of(data);
    // The capacity comes from the attached driver, so a drive without one has none to show.
    int len = drive->driver ? sprintf(page, "%llu\n", (unsigned long long)drive->driver->capacity(drive))
                            : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_dmodel(char* page, char** start, long off, int count, int* eof, void* data) {
    ide_drive* drive = drive_of(data);
    const u16* id = drive->id;
    // The model field is 40 bytes long; the precision stops the output there even if no zero ends
    // it.
    int len = id && ide_id_model(id)[0] ? sprintf(page, "%.40s\n", ide_id_model(id))
                                        : sprintf(page, "(none)");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int read_driver(char* page, char** start, long off, int count, int* eof, void* data) {
    ide_subdriver* d = drive_of(data)->driver;
    int len = d ? sprintf(page, "%s version %s\n", d->name, d->version) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int write_driver(file*, const char* buffer, unsigned long count, void* data) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    char* text = user_text(buffer, count);
    if (!text) return -EFAULT;
    // ide_replace_subdriver gets the text as the user wrote it, including a line end, and any
    // nonzero result becomes -EINVAL.
    int rc = ide_replace_subdriver(drive_of(data), text) ? -EINVAL : int(count);
    kfree(text);
    return rc;
}

int read_media(char* page, char** start, long off, int count, int* eof, void* data) {
    const char* m;
    switch (drive_of(data)->media) {
    case ide_disk: m = "disk\n"; break;
    case ide_cdrom: m = "cdrom\n"; break;
    case ide_tape: m = "tape\n"; break;
    case ide_floppy: m = "floppy\n"; break;
    // Optical and SCSI media have no case of their own and are shown as UNKNOWN.
    default: m = "UNKNOWN\n"; break;
    }
    int len = sprintf(page, "%s", m);
    return proc_ide_finish(page, start, off, count, eof, len);
}

// The null name ends the table for the functions that walk it. These callbacks cast their data to
// an interface, so the table must be added with one.
const ide_proc_entry hwif_entries[] = {
    {"channel", S_IFREG | 0444, read_channel, nullptr},
    {"config", S_IFREG | 0644, read_config, write_config},
    {"mate", S_IFREG | 0444, read_mate, nullptr},
    {"model", S_IFREG | 0444, read_imodel, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

// These callbacks expect a drive as data, as do the capacity entry and a driver's own table.
const ide_proc_entry drive_entries[] = {
    {"driver", S_IFREG | 0444, read_driver, write_driver},
    {"identify", S_IFREG | 0400, read_identify, nullptr},
    {"media", S_IFREG | 0444, read_media, nullptr},
    {"model", S_IFREG | 0444, read_dmodel, nullptr},
    {"settings", S_IFREG | 0600, read_settings, write_settings},
    {nullptr, 0, nullptr, nullptr},
};

// Kept apart from drive_entries because it comes and goes with the driver, while the others last
// as long as the directory.
const ide_proc_entry capacity_entry[] = {
    {"capacity", S_IFREG | 0444, read_capacity, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

bool make_drive_dir(hwif* h, ide_drive* d, bool with_driver) {
    d->proc = proc_mkdir(d->name, h->proc);
    // Counts as success so that the caller goes on to the next drive; d->proc stays null, and a
    // later call tries again. Only a failed link returns false and ends the walk in
    // create_proc_ide_interfaces.
    if (!d->proc) return true;
    ide_add_proc_entries(d->proc, drive_entries, d);
    if (with_driver && d->driver) {
        ide_add_proc_entries(d->proc, capacity_entry, d);
        if (d->driver->proc) ide_add_proc_entries(d->proc, d->driver->proc, d);
    }
    char target[16];
    // The interface number comes from the drive letter: "hdc" gives (2) / 2 = 1 and the link
    // target "ide1/hdc".
    sprintf(target, "ide%d/%s", (d->name[2] - 'a') / 2, d->name);
    return proc_symlink(d->name, proc_ide_root, target) != nullptr;
}

}  // namespace

extern "C" {

int proc_ide_finish(char* page, char** start, long off, int count, int* eof, int len) {
    // With len 100 and count 30, a read at offset 60 returns 30 bytes without the end mark; the
    // next, at 90, returns 10 and sets it.
    if (len <= off + count) *eof = 1;
    *start = page + off;
    len -= int(off);
    if (len > count) len = count;
    // An offset past the end makes the remainder negative, which is returned as an empty read.
    if (len < 0) len = 0;
    return len;
}

int proc_ide_read_geometry(char* page, char** start, long off, int count, int* eof,
                           void* data) {
    ide_drive* d = drive_of(data);
    int len = sprintf(page, "physical     %d/%d/%d\n", d->cyl, d->head, d->sect);
    len += sprintf(page + len, "logical      %d/%d/%d\n", d->bios_cyl, d->bios_head, d->bios_sect);
    return proc_ide_finish(page, start, off, count, eof, len);
}

void ide_add_proc_entries(proc_entry* dir, const ide_proc_entry* table, void* data) {
    if (!dir || !table) return;
    for (; table->name; ++table) {
        proc_entry* e = create_proc_entry(table->name, table->mode, dir);
        // Gives up at the first failure; the entries made so far stay in place.
        if (!e) return;
        e->nlink = 1;
        e->data = data;
        e->read_proc = table->read_proc;
        e->write_proc = table->write_proc;
    }
}

void ide_remove_proc_entries(proc_entry* dir, const ide_proc_entry* table) {
    if (!dir || !table) return;
    for (; table->name; ++table) remove_proc_entry(table->name, dir);
}

void create_proc_ide_interfaces() {
    if (!proc_ide_root) return;
    for (hwif& h : ide_hwifs) {
        if (!h.present) continue;
        // Existing directories are kept and just missing ones added, so this can run again after
        // more drives are found.
        if (!h.proc) {
            h.proc = proc_mkdir(h.name, proc_ide_root);
            if (!h.proc) return;
            ide_add_proc_entries(h.proc, hwif_entries, &h);
        }
        for (ide_drive& d : h.drives)
            if (d.present && !d.proc && !make_drive_dir(&h, &d, true)) return;
    }
}

void recreate_proc_ide_device(hwif* h, ide_drive* d) {
    // Driver entries are left out here; ide_add_driver_proc adds them once a driver is attached.
    if (h->proc && !d->proc) make_drive_dir(h, d, false);
}

void ide_add_driver_proc(ide_drive* d) {
    if (!d->proc || !d->driver) return;
    ide_add_proc_entries(d->proc, capacity_entry, d);
    ide_add_proc_entries(d->proc, d->driver->proc, d);
}

void ide_remove_driver_proc(ide_drive* d) {
    // The driver's table is needed to know which names to remove, so this has to run while
    // d->driver is still set.
    if (!d->proc || !d->driver) return;
    ide_remove_proc_entries(d->proc, d->driver->proc);
    ide_remove_proc_entries(d->proc, capacity_entry);
}

void destroy_proc_ide_device(hwif*, ide_drive* d) {
    if (!d->proc) return;
    // Comes first because it needs both the directory and the driver. The link and the directory
    // itself go after the files.
    ide_remove_driver_proc(d);
    ide_remove_proc_entries(d->proc, drive_entries);
    remove_proc_entry(d->name, proc_ide_root);
    remove_proc_entry(d->name, d->hwif->proc);
    // Marks the directory as gone, so a second call does nothing and recreate_proc_ide_device can
    // build it anew.
    d->proc = nullptr;
}

void proc_ide_create() {
    proc_ide_root = proc_mkdir("ide", nullptr);
    if (!proc_ide_root) return;
    // If this entry cannot be made, the rest of the tree is still built.
    if (proc_entry* e = create_proc_entry("drivers", 0, proc_ide_root)) e->read_proc = read_drivers;
    create_proc_ide_interfaces();
}

void proc_ide_destroy() {
    if (!proc_ide_root) return;
    remove_proc_entry("ide/drivers", nullptr);
    for (hwif& h : ide_hwifs) {
        // Drive directories lie inside the interface's directory, so they must be gone before it
        // is removed.
        for (ide_drive& d : h.drives) destroy_proc_ide_device(&h, &d);
        if (h.proc) {
            ide_remove_proc_entries(h.proc, hwif_entries);
            remove_proc_entry(h.name, proc_ide_root);
            h.proc = nullptr;
        }
    }
    remove_proc_entry("ide", nullptr);
    // With the root null, create_proc_ide_interfaces does nothing until proc_ide_create has run
    // again.
    proc_ide_root = nullptr;
}

}  // extern "C"
