// Opening and releasing a CD-ROM device file: tray, disc and track checks before a data open,
// the door lock around the users, eject at the last release, and the media-change queues.
#include "cdrom_internal.h"
#include <tavek/inode.h>
#include <tavek/file_table.h>
#include <tavek/block_dev.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

// Closes an open tray when the drive may; the status it then reports, or a negative error.
int close_open_tray(cdrom_device* cdi, int* status, const char* cant_close) {
    cdinfo("<6>cdrom: the tray is open...\n");
    // Both are needed: the drive must be able to close its tray and the autoclose option must be
    // on. On this refusal *status is left as the caller set it.
    if (!(cdrom_can(cdi) & CDC_CAN_CLOSE_TRAY) || !(cdi->options & CDO_AUTOCLOSE)) {
        cdinfo("%s", cant_close);
        return -ENOMEDIUM;
    }
    cdinfo("<6>cdrom: trying to close the tray.\n");
    // -EIO sets a failed motor command apart from a missing disc. Both callers log it and turn it
    // into -ENOMEDIUM.
    if (cdi->operations->tray_move(cdi, 0)) return -EIO;
    *status = cdi->operations->drive_status(cdi, SLOT_CURRENT);
    // Other states, such as a drive that is not ready yet, count as success here; the callers
    // compare with DRIVE_DISC_OK themselves.
    if (*status == DRIVE_NO_DISC || *status == DRIVE_TRAY_OPEN) {
        cdinfo("<6>cdrom: bummer. the tray is still not closed.\n");
        return -ENOMEDIUM;
    }
    return 0;
}

}  // namespace

extern "C" {

// Checks the tray, then the disc, then its tracks, and only then calls the driver's open. Failures
// before or in that call share one exit, which has no release to make because the driver's open
// has not succeeded.
int open_for_data(cdrom_device* cdi) {
    cdrom_device_ops* ops = cdi->operations;
    int ret;
    cdinfo("<6>cdrom: entering open_for_data\n");
    // A driver without drive_status skips the tray and disc checks and relies on the track count
    // alone.
    if (ops->drive_status) {
        int status = ops->drive_status(cdi, SLOT_CURRENT);
        cdinfo("<6>cdrom: drive_status=%d\n", status);
        if (status == DRIVE_TRAY_OPEN) {
            ret = close_open_tray(cdi, &status, "<6>cdrom: bummer. this drive can't close the tray.\n");
            if (ret == -EIO) {
                cdinfo("<6>cdrom: bummer. tried to close the tray but failed.\n");
                ret = -ENOMEDIUM;
            }
            if (ret) {
                if (status == DRIVE_NO_DISC || status == DRIVE_TRAY_OPEN)
                    cdinfo("<6>cdrom: tray might not contain a medium.\n");
                goto clean_up_and_return;
            }
            cdinfo("<6>cdrom: the tray is now closed.\n");
        }
        // Also reached after the tray was closed, with the new status, so a disc that is still not
        // ready is refused.
        if (status != DRIVE_DISC_OK) {
            ret = -ENOMEDIUM;
            goto clean_up_and_return;
        }
    }
    {
        cdrom_tracks tracks;
        cdrom_count_tracks(cdi, &tracks);
        // Only a missing disc is refused for the error itself; after another counting error, the
        // number of data tracks decides.
        if (tracks.error == DRIVE_NO_DISC) {
            cdinfo("<6>cdrom: bummer. no disc.\n");
            ret = -ENOMEDIUM;
            goto clean_up_and_return;
        }
        // A disc with no data track is refused only under CDO_CHECK_TYPE; otherwise the open goes
        // on.
        if (tracks.data == 0) {
            if (cdi->options & CDO_CHECK_TYPE) {
                cdinfo("<6>cdrom: bummer. wrong media type.\n");
                printk("<6>cdrom: pid %d must open device O_NONBLOCK!\n", int(current->pid));
                ret = -EMEDIUMTYPE;
                goto clean_up_and_return;
            }
            cdinfo("<6>cdrom: wrong media type, but CDO_CHECK_TYPE not set.\n");
        }
    }
    cdinfo("<6>cdrom: all seems well, opening the device.\n");
    ret = ops->open(cdi, 0);
    cdinfo("<6>cdrom: opening the device gave me %d.\n", ret);
    if (ret) {
        cdinfo("<6>cdrom: open device failed.\n");
        goto clean_up_and_return;
    }
    // The door is locked last, once the driver has accepted the open.
    if (cdrom_may_lock(cdi)) {
        ops->lock_door(cdi, 1);
        cdinfo("<6>cdrom: door locked.\n");
    }
    cdinfo("<6>cdrom: device opened successfully.\n");
    return 0;

clean_up_and_return:
    printk("<6>cdrom: open failed.\n");
    if (cdrom_may_lock(cdi)) {
        ops->lock_door(cdi, 0);
        cdinfo("<6>cdrom: door unlocked.\n");
    }
    return ret;
}

// Write access is tested first, so O_NONBLOCK does not get round the read-only refusal. The
// non-blocking path goes straight to the driver, without disc checks or door lock, and needs both
// the file flag and the drive's option. With no file, a data open is made.
int cdrom_open(inode* i, file* f) {
    cdinfo("<6>cdrom: entering cdrom_open\n");
    cdrom_device* cdi = cdrom_find_device(u16(i->i_rdev));
    if (!cdi) return -ENODEV;
    int ret;
    if (f && (f->f_mode & FMODE_WRITE) && !(cdrom_can(cdi) & CDC_CAN_WRITE_DVDRAM))
        ret = -EROFS;
    else if (f && (f->f_flags & O_NONBLOCK) && (cdi->options & CDO_NONBLOCK_OPEN))
        ret = cdi->operations->open(cdi, 1);
    else
        ret = open_for_data(cdi);
    // Only a successful open is counted, as cdrom_release takes one off for each close.
    if (!ret) ++cdi->use_count;
    cdinfo("<6>cdrom: Use count for \"/dev/%s\" now %d\n", cdi->name, cdi->use_count);
    // Runs after a failed open as well, so a changed disc is noticed either way.
    check_disk_change(i->i_rdev);
    return ret;
}

int cdrom_release(inode* i, file* f) {
    cdrom_device* cdi = cdrom_find_device(u16(i->i_rdev));
    if (!cdi) return 0;
    cdrom_device_ops* ops = cdi->operations;
    cdinfo("<6>cdrom: entering cdrom_release\n");
    // The count stops at 0, so a surplus release cannot make it negative.
    if (cdi->use_count > 0) --cdi->use_count;
    if (cdi->use_count == 0) {
        cdinfo("<6>cdrom: Use count for \"/dev/%s\" now zero\n", cdi->name);
        // The last user unlocks the door, unless door_held_locked says it is to stay locked.
        if ((ops->capability & CDC_CAN_LOCK_TRAY) && !cdi->door_held_locked) {
            cdinfo("<6>cdrom: Unlocking door!\n");
            ops->lock_door(cdi, 0);
        }
    }
    // The reverse of the non-blocking test in cdrom_open: closing a file opened without disc
    // checks does not eject the disc.
    bool data_open = !((cdi->options & CDO_NONBLOCK_OPEN) && f && (f->f_flags & O_NONBLOCK));
    ops->release(cdi);
    // The eject comes after the unlock and the driver's release, because a locked door would keep
    // the tray shut.
    if (cdi->use_count == 0 && data_open && (cdi->options & CDO_AUTOEJECT) &&
        (cdrom_can(cdi) & CDC_CAN_OPEN_TRAY))
        ops->tray_move(cdi, 1);
    return 0;
}

// change_flags holds one bit for each of two queues, so that both learn of a change the drive
// reports once. When queue 0 sees it, the flags become 3 and then 2; queue 1 later finds its bit
// set, returns 1 and leaves 0. The queue must be 0 or 1.
int cdrom_queue_media_changed(cdrom_device* cdi, int queue) {
    unsigned bit = 1u << queue;
    int ret = (cdi->change_flags & bit) ? 1 : 0;
    if (!(cdrom_can(cdi) & CDC_REPORTS_MEDIA_CHANGED)) return ret;
    if (cdi->operations->media_changed(cdi, SLOT_CURRENT)) {
        cdi->change_flags = 3;
        ret = 1;
    }
    cdi->change_flags = cdi->change_flags & ~bit;
    return ret;
}

// Serves queue 0. An unknown device, or a drive that cannot report changes, counts as unchanged.
int cdrom_media_changed(u16 dev) {
    cdrom_device* cdi = cdrom_find_device(dev);
    if (!cdi || !cdi->operations->media_changed) return 0;
    if (!(cdrom_can(cdi) & CDC_REPORTS_MEDIA_CHANGED)) return 0;
    return cdrom_queue_media_changed(cdi, 0);
}

// Returns 0 when the disc has an audio track, and also, without looking, when CDO_CHECK_TYPE is
// off.
int check_for_audio_disc(cdrom_device* cdi) {
    cdrom_device_ops* ops = cdi->operations;
    cdinfo("<6>cdrom: entering check_for_audio_disc\n");
    if (!(cdi->options & CDO_CHECK_TYPE)) return 0;
    if (ops->drive_status) {
        int status = ops->drive_status(cdi, SLOT_CURRENT);
        cdinfo("<6>cdrom: drive_status=%d\n", status);
        if (status == DRIVE_TRAY_OPEN) {
            int ret = close_open_tray(cdi, &status,
                                      "<6>cdrom: bummer. this driver can't close the tray.\n");
            if (ret == -EIO) {
                cdinfo("<6>cdrom: bummer. tried to close tray but failed.\n");
                return -ENOMEDIUM;
            }
            if (ret) return ret;
            if (status != DRIVE_DISC_OK) {
                cdinfo("<6>cdrom: bummer. disc isn't ready.\n");
                return -EIO;
            }
            cdinfo("<6>cdrom: the tray is now closed.\n");
        }
    }
    cdrom_tracks tracks;
    cdrom_count_tracks(cdi, &tracks);
    // The counting error is passed on unchanged, so callers should test for nonzero.
    if (tracks.error) return tracks.error;
    if (tracks.audio == 0) return -EMEDIUMTYPE;
    return 0;
}

}  // extern "C"

EXPORT_SYMBOL(cdrom_open);
EXPORT_SYMBOL(cdrom_release);
EXPORT_SYMBOL(cdrom_media_changed);

namespace {
// Adapts the dev_t of the block layer's callback to the 16-bit number the drive list uses.
int check_media_of(dev_t dev) { return cdrom_media_changed(u16(dev)); }
}  // namespace

extern "C" {
// The block layer enters through this table: open and release are the functions above.
constinit const block_device_operations cdrom_fops = {
    .open = cdrom_open, .release = cdrom_release, .ioctl = cdrom_ioctl,
    .check_media_change = check_media_of, .revalidate = nullptr, .owner = nullptr,
};
}
