// The Amiga floppy driver, block major 2: drives 0-3 with the Amiga layout on minors 0-3 and
// the MS-DOS layout on minors 4-7, served a whole track at a time from each drive's track
// buffer, written back shortly after the last change.
#include "amiflop_internal.h"
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/buffer_head.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/ioport.h>
#include <tavek/irq.h>
#include <tavek/kdev_t.h>
#include <tavek/kernel.h>
#include <tavek/random.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/writeback.h>
#include <amiga/amigachip.h>
#include <amiga/amigahw.h>
#include <amiga/amigaints.h>
#include <asm/delay.h>
#include <asm/uaccess.h>

namespace {

constexpr u8 IN_CHANGE = 0x04, IN_PROTECT = 0x08;
constexpr u32 REGS = 0xdff020;

int fd_ref[FD_DRIVES];
dev_t fd_device[FD_DRIVES];
int first_change_check = 1;
// The drive whose track the raw buffer last carried.
int raw_drive = -1;
int fd_sizes[256];
int fd_blocksizes[256];
bool fd_request_running;

struct geometry_record {
    u8 heads, sectors;
    u16 cylinders;
    u32 start;
};
static_assert(sizeof(geometry_record) == 8);

struct parameters_record {
    u32 blocks, sectors, heads, cylinders;
    u8 unused[12];
};
static_assert(sizeof(parameters_record) == 28);

unsigned drive_of(dev_t dev) { return unsigned(minor_of(dev)) & 3; }
unsigned sectors_of(const amiflop_unit& u) { return u.layout->sectors * u.type->sector_factor; }

void flush_timer(unsigned long data);

void arm_flush(int drive) { mod_timer(&amiflop_flush_timer_of[drive], jiffies + 1); }

// Builds the drive's track image in the raw buffer.
void build_image(int drive) {
    amiflop_unit& u = amiflop_units[drive];
    u.imaged = u.changes;
    amiflop_track t = amiflop_track_of(drive);
    u.layout->write(&t);
    raw_drive = drive;
}

// Writes a dirty track now; false when the disk refused it or a write never ended.
int flush_now(int drive) {
    amiflop_write_from_timer = 0;
    // A timer's write on its way holds the controller until its completion has run: the
    // claim waits for that, so the completion must not be cancelled before.
    amiflop_claim(drive);
    del_timer(&amiflop_post_write_timer);
    amiflop_motor_on(drive);
    amiflop_unit& u = amiflop_units[drive];
    // A transfer on its way reads the raw buffer: it ends before a new image goes there.
    amiflop_sleep_while(&amiflop_dma_wait,
                        [] { return amiflop_dma_state != 0 && amiflop_write_pending != 2; });
    bool finish = false;
    {
        irq_save_guard masked;
        finish = amiflop_write_pending == 2;
    }
    if (finish) {
        // The transfer ended; its completion would have come on the next tick.
        amiflop_wait_ms(2);
        amiflop_write_done(unsigned(drive));
    }
    // A write of the timer's that never ended: what it held is lost unless still dirty.
    bool stalled = u.write_failed;
    u.write_failed = 0;
    // A clean buffer need not be written, and may hold no track at all.
    if (!u.dirty || u.loaded < 0) {
        amiflop_release();
        return !stalled;
    }
    // A dirty buffer goes back to its own track, wherever the head went since.
    if (u.track != u.loaded && !amiflop_step_to(drive, u.loaded)) {
        amiflop_release();
        return 0;
    }
    build_image(drive);
    if (!amiflop_write_raw(drive)) {
        printk("<5>floppy disk write protected in write!\n");
        amiflop_write_pending = 0;
        amiflop_release();
        return 0;
    }
    amiflop_sleep_while(&amiflop_dma_wait, [] { return amiflop_dma_state == 2; });
    stalled = u.write_failed;
    u.write_failed = 0;
    amiflop_release();
    return !stalled;
}

void flush_timer(unsigned long data) {
    int drive = int(data & 3);
    amiflop_write_from_timer = 1;
    if (!amiflop_controller_free() || amiflop_dma_state != 0) {
        arm_flush(drive);
        return;
    }
    amiflop_unit& u = amiflop_units[drive];
    if (!u.dirty || u.loaded < 0 || u.track != u.loaded) return;
    amiflop_claim(drive);
    build_image(drive);
    if (!amiflop_write_raw(drive)) {
        printk("<5>floppy disk write protected\n");
        amiflop_write_pending = 0;
        amiflop_write_from_timer = 0;
    }
    amiflop_release();
}

int cancel_flush_and_write(int drive) {
    del_timer(&amiflop_flush_timer_of[drive]);
    return flush_now(drive);
}

bool change_latched(int drive) {
    amiflop_claim(drive);
    amiflop_select(drive);
    bool latched = amiflop_input_active(IN_CHANGE);
    amiflop_deselect(drive);
    amiflop_release();
    return latched;
}

int load_track(int drive, int track) {
    amiflop_unit& u = amiflop_units[drive];
    if (u.loaded == track && u.track == track) return 0;
    amiflop_claim(drive);
    amiflop_motor_on(drive);
    // A dirty track the disk did not take stays in the buffer: loading over it would lose it.
    if (u.dirty && !cancel_flush_and_write(drive)) {
        amiflop_release();
        return -1;
    }
    for (int attempt = 0; attempt < 12; attempt++) {
        if (!amiflop_step_to(drive, track)) {
            amiflop_release();
            return -1;
        }
        u.loaded = -1;
        if (!amiflop_read_raw(drive)) {
            // Whatever the buffer holds is no track of this disk.
            raw_drive = -1;
            u.track = -1;
            printk("<4>fd%d: no transfer from track %d\n", drive, track);
            // The change latch stays set while stepping finds no disk: retrying cannot help.
            if (change_latched(drive)) break;
            continue;
        }
        raw_drive = drive;
        amiflop_track t = amiflop_track_of(drive);
        if (u.layout->read(&t) == 0) {
            u.loaded = track;
            amiflop_release();
            return 0;
        }
        u.track = -1;
    }
    amiflop_release();
    return -1;
}

// A drive that no longer identifies has no geometry: its files still open see an empty device
// and their requests fail, rather than reaching it with the old size and no sectors a track.
void forget_geometry(int drive) {
    amiflop_units[drive].layout = nullptr;
    amiflop_units[drive].blocks = 0;
    for (int minor = drive; minor < 8; minor += int(FD_DRIVES)) fd_sizes[minor] = 0;
}

bool serve_sectors(blkdev_request* req, int drive, amiflop_unit& u) {
    unsigned per_track = sectors_of(u);
    for (unsigned k = 0; k < req->current_sectors; k++) {
        // Wide enough that a sector near the top of 32 bits cannot wrap onto the disk.
        u64 wide = u64(req->sector) + k;
        if (wide >= u.blocks) return false;
        unsigned block = unsigned(wide);
        int track = int(block / per_track);
        unsigned slot = block % per_track;
        if (req->command != READ && req->command != WRITE) {
            printk("<4>do_fd_request: unknown command\n");
            return false;
        }
        if (load_track(drive, track)) return false;
        char* at = req->buffer + 512 * k;
        if (req->command == READ) {
            memcpy(at, u.track_buffer + slot * 512, 512);
        } else {
            memcpy(u.track_buffer + slot * 512, at, 512);
            amiflop_motor_on(drive);
            irq_save_guard masked;
            u.changes++;
            u.dirty = 1;
            arm_flush(drive);
        }
    }
    req->sector_count -= req->current_sectors;
    req->sector += req->current_sectors;
    return true;
}

// One request's sectors; false fails the request.
bool serve(blkdev_request* req) {
    int drive = int(drive_of(req->device));
    amiflop_unit& u = amiflop_units[drive];
    // From the load of a track to the change of its block the buffer is this request's: another
    // task's format or load in between (while the spin-up waits) would take it away.
    amiflop_claim(drive);
    // Looked at under the claim: an open ahead of us in the wait may have found the drive gone.
    bool ok = u.layout && u.track_buffer && sectors_of(u) && serve_sectors(req, drive, u);
    amiflop_release();
    return ok;
}

// What the format ioctls need: the device open for writing, the track on the disk.
bool may_format(file* f) { return f && (f->f_mode & FMODE_WRITE); }

int fd_ioctl(inode* i, file* f, unsigned command, unsigned long arg) {
    int drive = int(drive_of(i->i_rdev));
    amiflop_unit& u = amiflop_units[drive];
    if (!u.layout) return -ENODEV;
    switch (command) {
    case 0x301: {
        geometry_record g = {u8(u.type->heads), u8(sectors_of(u)), u16(u.type->cylinders), 0};
        return user_write_block(reinterpret_cast<void*>(arg), &g, sizeof g) ? -EFAULT : 0;
    }
    case 0x20000247: {
        if (!may_format(f)) return -EBADF;
        amiflop_claim(drive);
        if (fd_ref[drive] > 1) {
            amiflop_release();
            return -EBUSY;
        }
        fsync_dev(i->i_rdev);
        if (u.dirty) cancel_flush_and_write(drive);
        u.loaded = -1;
        if (!amiflop_motor_on(drive)) {
            amiflop_release();
            return -ENODEV;
        }
        if (!amiflop_recalibrate(drive)) {
            amiflop_release();
            return -ENXIO;
        }
        amiflop_motor_off_later(drive);
        amiflop_release();
        return 0;
    }
    case 0x800c0248: {
        if (!may_format(f)) return -EBADF;
        // The track comes from the caller: unsigned, so a negative one is past the end too.
        if (arg >= u.type->cylinders * u.type->heads) return -EINVAL;
        amiflop_claim(drive);
        // The drive may have gone while we waited for the controller.
        if (!u.layout) {
            amiflop_release();
            return -ENODEV;
        }
        if (u.dirty) cancel_flush_and_write(drive);
        u.loaded = -1;
        // A track the head could not reach, or the disk refused, is not formatted.
        int error = -EIO;
        if (amiflop_step_to(drive, int(arg))) {
            memset(u.track_buffer, 0xf6, sectors_of(u) * 512);
            u.loaded = int(arg);
            u.changes++;
            u.dirty = 1;
            if (flush_now(drive)) {
                error = 0;
            } else {
                // The filled buffer is not what the disk holds.
                u.dirty = 0;
                u.loaded = -1;
            }
        }
        amiflop_motor_off_later(drive);
        amiflop_release();
        return error;
    }
    case 0x20000249:
        if (!may_format(f)) return -EBADF;
        amiflop_motor_off_later(drive);
        invalidate_device(i->i_rdev, 0);
        return 0;
    case 0x401c0204: {
        parameters_record p = {u.blocks, sectors_of(u), u.type->heads, u.type->cylinders, {}};
        return user_write_block(reinterpret_cast<void*>(arg), &p, sizeof p) ? -EFAULT : 0;
    }
    case 0x801c0242:
    case 0x801c0243: return -EINVAL;
    case 0x2000024b: return cancel_flush_and_write(drive) ? 0 : -EIO;
    case BLK_GET_SIZE: {
        long blocks = long(u.blocks);
        return user_write_block(reinterpret_cast<void*>(arg), &blocks, sizeof blocks) ? -EFAULT : 0;
    }
    case BLK_GET_SIZE64: {
        u64 bytes = u64(u.blocks) * 512;
        return user_write_block(reinterpret_cast<void*>(arg), &bytes, sizeof bytes) ? -EFAULT : 0;
    }
    case 0x5254524b: {
        // The raw buffer is shared: only the caller's own drive's last track is handed out.
        amiflop_claim(drive);
        int r = int(u.type->read_bytes);
        if (raw_drive != drive) r = -ENODATA;
        else if (user_write_block(reinterpret_cast<void*>(arg), amiflop_raw, u.type->read_bytes))
            r = -EFAULT;
        amiflop_release();
        return r;
    }
    default:
        printk("<7>fd_ioctl: unknown cmd %d for drive %d.", command, drive);
        return -ENOSYS;
    }
}

int amiflop_open(inode* i, file* f) {
    dev_t dev = dev_t(i->i_rdev);
    if (minor_of(dev) > 7) return -ENXIO;
    int drive = int(drive_of(dev));
    amiflop_unit& u = amiflop_units[drive];
    if (fd_ref[drive] && fd_device[drive] != dev) return -EBUSY;
    if (u.type == &amiflop_drive_types[3] || !u.track_buffer) return -ENODEV;
    if (f && (f->f_mode & (FMODE_READ | FMODE_WRITE))) {
        check_disk_change(dev);
        // The change may have found the drive gone.
        if (u.type == &amiflop_drive_types[3]) return -ENODEV;
        if (f->f_mode & FMODE_WRITE) {
            amiflop_claim(drive);
            amiflop_select(drive);
            bool protect = amiflop_input_active(IN_PROTECT);
            amiflop_deselect(drive);
            amiflop_release();
            if (protect) return -EROFS;
        }
        // Another open may have found the drive gone while this one waited for the controller.
        if (u.type == &amiflop_drive_types[3]) return -ENODEV;
    }
    dev_t old;
    {
        irq_save_guard masked;
        // An open of the other layout may have got in while this one waited.
        if (fd_ref[drive] && fd_device[drive] != dev) return -EBUSY;
        fd_ref[drive]++;
        old = fd_device[drive];
        fd_device[drive] = dev;
    }
    if (old && old != dev) __invalidate_buffers(old, 0);
    u.layout = &amiflop_layouts[(minor_of(dev) >> 2) & 1];
    u.blocks = u.type->heads * u.type->cylinders * u.layout->sectors * u.type->sector_factor;
    fd_sizes[minor_of(dev)] = int(u.blocks / 2);
    printk("<6>fd%d: accessing %s-disk with %s-layout\n", drive, u.type->name, u.layout->name);
    return 0;
}

int floppy_release(inode* i, file*) {
    int drive = int(drive_of(i->i_rdev));
    if (amiflop_units[drive].dirty) cancel_flush_and_write(drive);
    if (!fd_ref[drive]) printk("<2>floppy_release with fd_ref == 0");
    else fd_ref[drive]--;
    return 0;
}

int floppy_change(dev_t dev) {
    if (major_of(dev) != FD_MAJOR) {
        printk("<2>floppy_change: not a floppy\n");
        return 0;
    }
    int drive = int(drive_of(dev));
    bool changed = first_change_check;
    first_change_check = 0;
    if (!changed) changed = change_latched(drive);
    if (!changed) return 0;
    fd_probe(drive);
    amiflop_units[drive].track = -1;
    amiflop_units[drive].loaded = -1;
    amiflop_units[drive].dirty = 0;
    amiflop_write_pending = 0;
    amiflop_write_from_timer = 0;
    // After the buffer is clean: a flush timer in between would build a track with no layout.
    if (amiflop_units[drive].type == &amiflop_drive_types[3]) forget_geometry(drive);
    return 1;
}

void do_fd_request(request_queue* q) {
    // The handler sleeps; a second entry while it does waits for the first to finish the queue.
    if (fd_request_running) return;
    fd_request_running = true;
    while (!list_empty(&q->pending)) {
        blkdev_request* req = request_of(q->pending.next);
        if (req->status == REQUEST_FREE) break;
        if (major_of(req->device) != FD_MAJOR) panic("floppy: request list destroyed");
        if (req->first_bh && !buffer_locked(req->first_bh)) panic("floppy: block not locked");
        int drive = int(drive_of(req->device));
        bool ok = serve(req);
        if (end_that_request_first(req, ok, "floppy")) continue;
        add_blkdev_randomness(FD_MAJOR);
        amiflop_motor_off_later(drive);
        list_del(&req->link);
        end_that_request_last(req);
    }
    fd_request_running = false;
}

constexpr block_device_operations fd_ops = {
    .open = amiflop_open,
    .release = floppy_release,
    .ioctl = fd_ioctl,
    .check_media_change = floppy_change,
};

int probe_drives() {
    printk("<6>FD: probing units\n<6>found ");
    int found = 0;
    bool short_of_memory = false;
    for (unsigned drive = 0; drive < FD_DRIVES; drive++) {
        fd_probe(int(drive));
        amiflop_unit& u = amiflop_units[drive];
        if (u.type == &amiflop_drive_types[3]) continue;
        u.track_buffer = static_cast<u8*>(kmalloc(AMIFLOP_TRACK_BUFFER, gfp_kernel));
        if (!u.track_buffer) {
            printk("no mem for ");
            u.type = &amiflop_drive_types[3];
            short_of_memory = true;
        } else {
            found++;
        }
        printk("fd%d ", drive);
    }
    if (!found) printk("no drives");
    printk("\n");
    return !found && short_of_memory ? -ENOMEM : found;
}

}

extern "C" {

constinit const amiflop_drive_type amiflop_drive_types[4] = {
    {0xffffffff, "DD 3.5", 80, 2, 14716, 13630, 1, 80, 161, 3, 18, 1},
    {0x55555555, "HD 3.5", 80, 2, 28344, 27258, 2, 80, 161, 3, 18, 1},
    {0xaaaaaaaa, "DD 5.25", 40, 2, 14716, 13630, 1, 40, 81, 6, 30, 2},
    {0x00000000, "No Drive", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

constinit const amiflop_layout amiflop_layouts[2] = {
    {"Amiga", 11, amiga_track_decode, amiga_track_encode},
    {"MS-Dos", 9, dos_read, dos_track_encode},
};

constinit amiflop_unit amiflop_units[FD_DRIVES] = {};
constinit u32 amiflop_df0_default = 0xffffffff;
constinit kernel_timer amiflop_motor_off_timer[FD_DRIVES] = {};
constinit kernel_timer amiflop_flush_timer_of[FD_DRIVES] = {};
constinit kernel_timer amiflop_post_write_timer = {};

amiflop_track amiflop_track_of(int drive) {
    const amiflop_unit& u = amiflop_units[drive];
    return {.raw = amiflop_raw, .raw_bytes = u.type->read_bytes, .track_buffer = u.track_buffer,
            .sectors = sectors_of(u), .sector_factor = u.type->sector_factor, .track = u.track,
            .drive = drive};
}

void amiflop_df0_type_setup(char*, int* ints) {
    if (!ints || ints[0] < 1) return;
    amiflop_df0_default = u32(ints[1]);
    printk("<6>amiflop: Setting default df0 to %x\n", amiflop_df0_default);
}

int amiflop_init() {
    if (!(amiga_hw_present & FLOPPY)) return -ENXIO;
    if (register_blkdev(FD_MAJOR, "fd", &fd_ops)) {
        printk("fd: Unable to get major %d for floppy\n", FD_MAJOR);
        return -EBUSY;
    }
    int r = -EBUSY;
    if (!__request_region(&iomem_resource, REGS, 8, "amiflop [Paula]")) {
        printk("fd: cannot get floppy registers\n");
        goto no_region;
    }
    amiflop_raw = static_cast<u8*>(amiga_chip_alloc(FD_RAW_BYTES, "Floppy"));
    if (!amiflop_raw) {
        printk("fd: cannot get chip mem buffer\n");
        r = -ENOMEM;
        goto no_buffer;
    }
    if (request_irq(IRQ_AMIGA_DSKBLK, amiflop_dma_interrupt, 0, "floppy_dma", nullptr)) {
        printk("fd: cannot get irq for dma\n");
        goto no_dma_irq;
    }
    if (request_irq(IRQ_AMIGA_CIAA_TB, amiflop_timer_interrupt, 0, "floppy_timer", nullptr)) {
        printk("fd: cannot get irq for timer\n");
        goto no_timer_irq;
    }
    // Nothing before us made the drive lines outputs; they start all inactive (high).
    io_write8(CIAB_PHYS + CIA_PRB, 0xff);
    io_write8(CIAB_PHYS + CIA_DDRB, 0xff);
    if (probe_drives() < 1) {
        r = -ENXIO;
        goto no_drives;
    }
    init_timer(&amiflop_motor_poll_timer);
    amiflop_motor_poll_timer.function = amiflop_motor_poll;
    for (unsigned d = 0; d < FD_DRIVES; d++) {
        init_timer(&amiflop_motor_off_timer[d]);
        amiflop_motor_off_timer[d].function = amiflop_motor_off;
        amiflop_motor_off_timer[d].data = d | 0x80000000u;
        init_timer(&amiflop_flush_timer_of[d]);
        amiflop_flush_timer_of[d].function = flush_timer;
        amiflop_flush_timer_of[d].data = d;
        amiflop_units[d].track = -1;
        amiflop_units[d].loaded = -1;
    }
    init_timer(&amiflop_post_write_timer);
    amiflop_post_write_timer.function = amiflop_write_done;
    r = blk_init_queue(&blk_dev[FD_MAJOR].default_queue, do_fd_request);
    if (r) goto no_drives;
    for (int m = 0; m < 8; m++) fd_sizes[m] = m < 4 ? 880 : 720;
    blk_size[FD_MAJOR] = fd_sizes;
    blksize_size[FD_MAJOR] = fd_blocksizes;
    dos_decode_table_init();
    custom_write(DMACON, 0x8010);
    io_write8(CIAA_PHYS + CIA_CRB, 0x08);
    return 0;

no_drives:
    free_irq(IRQ_AMIGA_CIAA_TB, nullptr);
no_timer_irq:
    free_irq(IRQ_AMIGA_DSKBLK, nullptr);
no_dma_irq:
    amiga_chip_free(amiflop_raw);
    amiflop_raw = nullptr;
no_buffer:
    __release_region(&iomem_resource, REGS, 8);
no_region:
    unregister_blkdev(FD_MAJOR, "fd");
    return r;
}

}
