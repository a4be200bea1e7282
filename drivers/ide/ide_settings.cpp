// Per-drive settings: a list of named, typed, bounded tunables, sorted by name, read and
// written by the ioctls and by /proc/ide/hdX/settings.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <asm/system.h>
#include <tavek/errno.h>

extern "C" {

// The name is copied, but data is kept as a pointer and must outlive the setting. If memory runs
// out, the setting is silently absent, as nothing is returned.
void ide_add_setting(ide_drive* drive, const char* name, u32 rw, int read_ioctl,
                     int write_ioctl, int data_type, int min, int max, int mul, int div,
                     void* data, int (*set)(ide_drive*, int)) {
    ide_setting* s = static_cast<ide_setting*>(kmalloc(sizeof(ide_setting), gfp_kernel));
    if (!s) return;
    size_t len = strlen(name);
    s->name = static_cast<char*>(kmalloc(len + 1, gfp_kernel));
    if (!s->name) {
        kfree(s);
        return;
    }
    memcpy(s->name, name, len + 1);
    s->rw = rw;
    s->read_ioctl = read_ioctl;
    s->write_ioctl = write_ioctl;
    s->data_type = data_type;
    s->min = min;
    s->max = max;
    s->mul_factor = mul;
    s->div_factor = div;
    s->data = data;
    s->set = set;
    // Settings added while a driver is attached are the ones ide_remove_auto_settings later drops;
    // those added earlier stay.
    s->auto_remove = drive->driver ? 1 : 0;
    // Walking the links themselves lets the head be handled like any other entry. The walk stops
    // at an equal name, so a duplicate goes in front and is the one look-ups find.
    ide_setting** p = &drive->settings;
    while (*p && strcmp((*p)->name, name) < 0) p = &(*p)->next;
    s->next = *p;
    *p = s;
}

// Removes the first match only, so an older duplicate would become visible again.
void ide_remove_setting(ide_drive* drive, const char* name) {
    for (ide_setting** p = &drive->settings; *p; p = &(*p)->next) {
        if (!strcmp((*p)->name, name)) {
            ide_setting* s = *p;
            *p = s->next;
            kfree(s->name);
            kfree(s);
            return;
        }
    }
}

ide_setting* ide_setting_by_ioctl(ide_drive* drive, int cmd) {
    // -1 marks a setting without that ioctl; it is no command number.
    if (cmd == -1) return nullptr;
    // Either direction matches, so the caller must work out whether cmd was the read or the write
    // number.
    for (ide_setting* s = drive->settings; s; s = s->next)
        if (s->read_ioctl == cmd || s->write_ioctl == cmd) return s;
    return nullptr;
}

ide_setting* ide_setting_by_name(ide_drive* drive, const char* name) {
    for (ide_setting* s = drive->settings; s; s = s->next)
        if (!strcmp(s->name, name)) return s;
    return nullptr;
}

// After a removal p stays put, because the link it refers to already holds the next entry;
// advancing as well would skip one.
void ide_remove_auto_settings(ide_drive* drive) {
    ide_setting** p = &drive->settings;
    while (*p) {
        ide_setting* s = *p;
        if (s->auto_remove) {
            *p = s->next;
            kfree(s->name);
            kfree(s);
        } else {
            p = &s->next;
        }
    }
}

// Bytes and shorts come back zero-extended. An integer array falls to the default case and yields
// its first element, which stands for all since writes fill every element. Errors share the return
// value with the data.
int ide_setting_read(ide_drive*, ide_setting* s) {
    if (!(s->rw & SETTING_READ) || !s->data) return -EINVAL;
    irq_save_guard guard;
    switch (s->data_type) {
    case TYPE_BYTE: return *static_cast<u8*>(s->data);
    case TYPE_SHORT: return *static_cast<u16*>(s->data);
    default: return *static_cast<int*>(s->data);
    }
}

// Privilege, write permission and range are checked in that order, before a hook or the field sees
// the value.
int ide_setting_write(ide_drive* drive, ide_setting* s, int value) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    if (!(s->rw & SETTING_WRITE)) return -EPERM;
    if (value < s->min || value > s->max) return -EINVAL;
    // A hook replaces the plain store entirely: neither data nor the hwgroup wait below is used,
    // so the hook must do its own storing and synchronising.
    if (s->set) return s->set(drive, value);
    if (!s->data) return -EINVAL;
    if (ide_spin_wait_hwgroup(drive)) return -EBUSY;
    switch (s->data_type) {
    case TYPE_BYTE: *static_cast<u8*>(s->data) = u8(value); break;
    case TYPE_SHORT: *static_cast<u16*>(s->data) = u16(value); break;
    case TYPE_INTA:
        for (int i = 0; i < (1 << PARTN_BITS); ++i) static_cast<int*>(s->data)[i] = value;
        break;
    default: *static_cast<int*>(s->data) = value; break;
    }
    // Interrupts are enabled unconditionally here, not restored, so a caller cannot count on them
    // staying masked.
    __sti();
    return 0;
}

int ide_set_io_32bit(ide_drive* drive, int value) {
    drive->io_32bit = u8(value);
    return 0;
}

// The drive needs a DMA-capable driver, identify data with the capability bit set and an interface
// DMA hook, or the answer is -EPERM. using_dma is not stored here; that is left to dmaproc, whose
// refusal becomes -EIO.
int ide_set_using_dma(ide_drive* drive, int value) {
    hwif* h = drive->hwif;
    if (!drive->driver || !drive->driver->supports_dma || !drive->id ||
        !(ide_id_capability(drive->id) & 1) || !h->dmaproc)
        return -EPERM;
    if (h->dmaproc(value ? ide_dma_on : ide_dma_off, drive)) return -EIO;
    return 0;
}

int ide_set_pio_mode(ide_drive* drive, int value) {
    if (!drive->hwif->tuneproc) return -ENOSYS;
    // The flag marks a tune request still pending; a second one would overwrite tune_req before it
    // was acted on.
    if (drive->special & SPECIAL_SET_TUNE) return -EBUSY;
    // The request lives on this stack frame, so it must be issued with ide_wait; returning before
    // it completed would leave the queue holding a dead pointer.
    blkdev_request rq;
    ide_init_drive_cmd(&rq);
    // The mode is stored before the flag is raised, so whoever sees the flag finds the matching
    // value.
    drive->tune_req = u8(value);
    drive->special |= SPECIAL_SET_TUNE;
    ide_do_drive_cmd(drive, &rq, ide_wait);
    return 0;
}

// Entries with -1 for both ioctls are reachable by name only. Those with a null hook are stored
// directly by ide_setting_write, within the bounds given here.
void ide_add_generic_settings(ide_drive* drive) {
    // A drive marked no_io_32bit gets a read-only entry, so ide_setting_write answers -EPERM;
    // unmaskirq follows no_unmask the same way.
    ide_add_setting(drive, "io_32bit", drive->no_io_32bit ? SETTING_READ : SETTING_RW,
                    HDIO_GET_32BIT, HDIO_SET_32BIT, TYPE_BYTE, 0, 1, 1, 1, &drive->io_32bit,
                    ide_set_io_32bit);
    ide_add_setting(drive, "keepsettings", SETTING_RW, HDIO_GET_KEEPSETTINGS,
                    HDIO_SET_KEEPSETTINGS, TYPE_BYTE, 0, 1, 1, 1, &drive->keep_settings, nullptr);
    ide_add_setting(drive, "nice1", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->nice1,
                    nullptr);
    // Write-only with no data pointer, since the mode exists only as a request handed to the hook.
    ide_add_setting(drive, "pio_mode", SETTING_WRITE, -1, HDIO_SET_PIO_MODE, TYPE_BYTE, 0, 255, 1,
                    1, nullptr, ide_set_pio_mode);
    ide_add_setting(drive, "slow", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->slow,
                    nullptr);
    ide_add_setting(drive, "unmaskirq", drive->no_unmask ? SETTING_READ : SETTING_RW,
                    HDIO_GET_UNMASKINTR, HDIO_SET_UNMASKINTR, TYPE_BYTE, 0, 1, 1, 1,
                    &drive->unmask, nullptr);
    // Reads come straight from the field, while writes go through the hook so the hardware changes
    // too.
    ide_add_setting(drive, "using_dma", SETTING_RW, HDIO_GET_DMA, HDIO_SET_DMA, TYPE_BYTE, 0, 1, 1,
                    1, &drive->using_dma, ide_set_using_dma);
    ide_add_setting(drive, "ide_scsi", SETTING_RW, -1, -1, TYPE_BYTE, 0, 1, 1, 1, &drive->scsi,
                    nullptr);
    ide_add_setting(drive, "init_speed", SETTING_RW, -1, -1, TYPE_BYTE, 0, 69, 1, 1,
                    &drive->init_speed, nullptr);
    ide_add_setting(drive, "current_speed", SETTING_RW, -1, -1, TYPE_BYTE, 0, 69, 1, 1,
                    &drive->current_speed, nullptr);
    ide_add_setting(drive, "number", SETTING_RW, -1, -1, TYPE_BYTE, 0, 3, 1, 1,
                    &drive->drive_number, nullptr);
}

}  // extern "C"
