// The CD-ROM ioctls: the commands the layer serves from its drive's operations, then the
// packet path for drives that take packet commands, then the driver's own audio and device
// ioctls.
#include "cdrom_internal.h"
#include <tavek/inode.h>
#include <tavek/capability.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/errno.h>
#include <tavek/export.h>

namespace {

int set_options(cdrom_device* cdi, unsigned long arg) {
    cdinfo("<6>cdrom: entering CDROM_SET_OPTIONS\n");
    if (arg == 0) return int(cdi->options);
    u32 can = cdrom_can(cdi);
    switch (arg) {
    case CDO_LOCK:
        if (!(can & CDC_CAN_LOCK_TRAY)) return -ENOSYS;
        break;
    case CDO_NONBLOCK_OPEN:
    case CDO_CHECK_TYPE:
        break;
    default:
        if (!(can & arg)) return -ENOSYS;
    }
    cdi->options = cdi->options | u32(arg);
    return int(cdi->options);
}

int media_changed_ioctl(cdrom_device* cdi, unsigned long arg) {
    cdinfo("<6>cdrom: entering CDROM_MEDIA_CHANGED\n");
    u32 can = cdrom_can(cdi);
    if (!(can & CDC_REPORTS_MEDIA_CHANGED)) return -ENOSYS;
    if (!(can & CDC_CAN_SELECT_DISK) || arg == u32(SLOT_CURRENT))
        return cdrom_queue_media_changed(cdi, 1);
    if (arg >= u32(cdi->slot_count) || arg >= 255) return -EINVAL;
    int slots = cdi->slot_count > 3 ? cdi->slot_count : 3;
    u8 stack[8 + 4 * 3];
    u8* info = slots <= 3 ? stack : static_cast<u8*>(kmalloc(size_t(8 + 4 * slots), gfp_kernel));
    if (!info) return -ENOMEM;
    int ret = cdrom_mechanism_status(cdi, info);
    if (!ret) ret = info[8 + 4 * arg] & 1;
    if (info != stack) kfree(info);
    return ret;
}

int drive_status_ioctl(cdrom_device* cdi, unsigned long arg) {
    cdinfo("<6>cdrom: entering CDROM_DRIVE_STATUS\n");
    if (!cdrom_table_has(cdi, CDC_HAS_DRIVE_STATUS)) return -ENOSYS;
    int slot = int(arg);
    if (!(cdrom_can(cdi) & CDC_CAN_SELECT_DISK) || slot == SLOT_CURRENT || slot == SLOT_NONE)
        return cdi->operations->drive_status(cdi, SLOT_CURRENT);
    if (slot >= 0 && slot < cdi->slot_count) return cdrom_slot_status(cdi, slot);
    return -EINVAL;
}

int disc_status_ioctl(cdrom_device* cdi) {
    cdinfo("<6>cdrom: entering CDROM_DISC_STATUS\n");
    cdrom_tracks t;
    cdrom_count_tracks(cdi, &t);
    if (t.error) return t.error;
    if (t.audio > 0) return (t.data || t.cdi || t.xa) ? DISC_MIXED : DISC_AUDIO;
    if (t.cdi > 0) return DISC_XA_FORM2;
    if (t.xa > 0) return DISC_XA_FORM1;
    if (t.data > 0) return DISC_DATA;
    printk("<6>cdrom: This disc doesn't have any tracks I recognize!\n");
    return DRIVE_NO_INFO;
}

int door_lock_ioctl(cdrom_device* cdi, unsigned long arg) {
    cdinfo("<6>cdrom: %socking door.\n", arg ? "L" : "Unl");
    if (!(cdrom_can(cdi) & CDC_CAN_LOCK_TRAY)) return -EOPNOTSUPP;
    if (!arg && cdi->use_count != 1 && !capable(CAP_SYS_ADMIN)) return -EBUSY;
    // Held only once the drive has done it: a refused unlock leaves the lock held.
    int ret = cdi->operations->lock_door(cdi, arg ? 1 : 0);
    if (!ret) cdi->door_held_locked = arg ? 1 : 0;
    return ret;
}

// Level 1: 1 when the command was served, its result in *ret.
bool layer_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg, int* ret) {
    cdrom_device_ops* ops = cdi->operations;
    u32 can = cdrom_can(cdi);
    switch (cmd) {
    case CDROMMULTISESSION: {
        cdinfo("<6>cdrom: entering CDROMMULTISESSION\n");
        if (!cdrom_table_has(cdi, CDC_CAN_READ_MULTISESSION)) return *ret = -ENOSYS, true;
        cdrom_multisession ms;
        if ((*ret = cd_copy_in(&ms, arg, sizeof ms))) return true;
        u8 requested = ms.addr_format;
        if (requested != ADDR_MSF && requested != ADDR_LBA) return *ret = -EINVAL, true;
        ms.addr_format = ADDR_LBA;
        if ((*ret = ops->get_last_session(cdi, &ms))) return true;
        convert_address_format(&ms.addr, &ms.addr_format, requested);
        if ((*ret = cd_copy_out(arg, &ms, sizeof ms))) return true;
        cdinfo("<6>cdrom: CDROMMULTISESSION successful\n");
        return *ret = 0, true;
    }
    case CDROM_GET_MCN: {
        cdinfo("<6>cdrom: entering CDROM_GET_MCN\n");
        if (!cdrom_table_has(cdi, CDC_CAN_READ_MCN)) return *ret = -ENOSYS, true;
        cdrom_mcn mcn;
        memset(&mcn, 0, sizeof mcn);
        if ((*ret = ops->get_mcn(cdi, &mcn))) return true;
        if ((*ret = cd_copy_out(arg, &mcn, sizeof mcn))) return true;
        cdinfo("<6>cdrom: CDROM_GET_MCN successful\n");
        return *ret = 0, true;
    }
    case CDROMEJECT:
        cdinfo("<6>cdrom: entering CDROMEJECT\n");
        if (!(can & CDC_CAN_OPEN_TRAY)) return *ret = -ENOSYS, true;
        if (cdi->use_count != 1 || cdi->door_held_locked) return *ret = -EBUSY, true;
        if (can & CDC_CAN_LOCK_TRAY)
            if ((*ret = ops->lock_door(cdi, 0))) return true;
        // A tray that stayed in gets back the lock its open gave the door, so that the
        // door is never left unlocked under a user who still holds the drive.
        if ((*ret = ops->tray_move(cdi, 1)) && cdrom_may_lock(cdi)) ops->lock_door(cdi, 1);
        return true;
    case CDROMCLOSETRAY:
        cdinfo("<6>cdrom: entering CDROMCLOSETRAY\n");
        if (!(can & CDC_CAN_CLOSE_TRAY)) return *ret = -ENOSYS, true;
        return *ret = ops->tray_move(cdi, 0), true;
    case CDROMEJECT_SW:
        cdinfo("<6>cdrom: entering CDROMEJECT_SW\n");
        if (!(can & CDC_CAN_OPEN_TRAY)) return *ret = -ENOSYS, true;
        if (cdi->door_held_locked) return *ret = -EBUSY, true;
        cdi->options = cdi->options & ~(CDO_AUTOCLOSE | CDO_AUTOEJECT);
        if (arg) cdi->options = cdi->options | CDO_AUTOCLOSE | CDO_AUTOEJECT;
        return *ret = 0, true;
    case CDROM_MEDIA_CHANGED: return *ret = media_changed_ioctl(cdi, arg), true;
    case CDROM_SET_OPTIONS: return *ret = set_options(cdi, arg), true;
    case CDROM_CLEAR_OPTIONS:
        cdinfo("<6>cdrom: entering CDROM_CLEAR_OPTIONS\n");
        cdi->options = cdi->options & ~u32(arg);
        return *ret = int(cdi->options), true;
    case CDROM_SELECT_SPEED:
        cdinfo("<6>cdrom: entering CDROM_SELECT_SPEED\n");
        if (!(can & CDC_CAN_CHANGE_SPEED)) return *ret = -ENOSYS, true;
        return *ret = ops->select_speed(cdi, int(arg)), true;
    case CDROM_SELECT_DISC: {
        cdinfo("<6>cdrom: entering CDROM_SELECT_DISC\n");
        if (!(can & CDC_CAN_SELECT_DISK)) return *ret = -ENOSYS, true;
        int slot = int(arg);
        if (slot != SLOT_CURRENT && slot != SLOT_NONE && slot >= cdi->slot_count)
            return *ret = -EINVAL, true;
        if (slot != SLOT_CURRENT && slot != SLOT_NONE && slot < 0) return *ret = -EINVAL, true;
        if (ops->select_disc) return *ret = ops->select_disc(cdi, slot), true;
        cdinfo("<6>cdrom: Using generic cdrom_select_disc()\n");
        return *ret = cdrom_select_disc(cdi, slot), true;
    }
    case CDROM_RESET:
        if (!capable(CAP_SYS_ADMIN)) return *ret = -EACCES, true;
        cdinfo("<6>cdrom: entering CDROM_RESET\n");
        if (!(can & CDC_CAN_RESET)) return *ret = -ENOSYS, true;
        return *ret = ops->reset(cdi), true;
    case CDROM_DOOR_LOCK: return *ret = door_lock_ioctl(cdi, arg), true;
    case CDROM_SET_DEBUG:
        if (!capable(CAP_SYS_ADMIN)) return *ret = -EACCES, true;
        cdinfo("<6>cdrom: %sabling debug.\n", arg ? "En" : "Dis");
        cdrom_debug = arg ? 1 : 0;
        return *ret = cdrom_debug, true;
    case CDROM_GET_CAPABILITY:
        cdinfo("<6>cdrom: entering CDROM_GET_CAPABILITY\n");
        return *ret = int(can), true;
    case CDROM_DRIVE_STATUS: return *ret = drive_status_ioctl(cdi, arg), true;
    case CDROM_DISC_STATUS: return *ret = disc_status_ioctl(cdi), true;
    case CDROM_CHANGER_NSLOTS:
        cdinfo("<6>cdrom: entering CDROM_CHANGER_NSLOTS\n");
        return *ret = cdi->slot_count, true;
    }
    return false;
}

// Level 3: the driver's audio and table-of-contents records, and its own ioctls.
int driver_ioctl(cdrom_device* cdi, unsigned cmd, unsigned long arg) {
    cdrom_device_ops* ops = cdi->operations;
    u32 can = cdrom_can(cdi);
    int ret;
    switch (cmd) {
    case CDROMPAUSE: case CDROMRESUME: case CDROMPLAYMSF: case CDROMPLAYTRKIND:
    case CDROM_READ_TOC_HEADER: case CDROM_READ_TOC_ENTRY: case CDROMSTOP: case CDROMSTART:
    case CDROMVOLCTRL: case CDROM_READ_SUBCHANNEL: case CDROMVOLREAD:
        if (!(can & CDC_CAN_PLAY_AUDIO)) return -ENOSYS;
        break;
    default:
        if (can & CDC_HAS_DEVICE_IOCTLS) return ops->dev_ioctl(cdi, cmd, arg);
        return -ENOSYS;
    }
    switch (cmd) {
    case CDROMPAUSE: case CDROMRESUME: case CDROMSTOP: case CDROMSTART:
        cdinfo("<6>cdrom: doing audio ioctl (start/stop/pause/resume)\n");
        if ((ret = check_for_audio_disc(cdi))) return ret;
        return ops->audio_ioctl(cdi, cmd, nullptr);
    case CDROMPLAYMSF: {
        cdinfo("<6>cdrom: entering CDROMPLAYMSF\n");
        cdrom_msf msf;
        if ((ret = cd_copy_in(&msf, arg, sizeof msf))) return ret;
        return ops->audio_ioctl(cdi, cmd, &msf);
    }
    case CDROMPLAYTRKIND: {
        cdinfo("<6>cdrom: entering CDROMPLAYTRKIND\n");
        cdrom_ti ti;
        if ((ret = cd_copy_in(&ti, arg, sizeof ti))) return ret;
        if ((ret = check_for_audio_disc(cdi))) return ret;
        return ops->audio_ioctl(cdi, cmd, &ti);
    }
    case CDROM_READ_TOC_HEADER: {
        cdrom_tochdr header;
        if ((ret = cd_copy_in(&header, arg, sizeof header))) return ret;
        if ((ret = ops->audio_ioctl(cdi, cmd, &header))) return ret;
        return cd_copy_out(arg, &header, sizeof header);
    }
    case CDROM_READ_TOC_ENTRY: {
        cdrom_tocentry entry;
        if ((ret = cd_copy_in(&entry, arg, sizeof entry))) return ret;
        u8 requested = entry.format;
        if (requested != ADDR_MSF && requested != ADDR_LBA) return -EINVAL;
        entry.format = ADDR_MSF;
        if ((ret = ops->audio_ioctl(cdi, cmd, &entry))) return ret;
        convert_address_format(&entry.addr, &entry.format, requested);
        return cd_copy_out(arg, &entry, sizeof entry);
    }
    case CDROMVOLCTRL: case CDROMVOLREAD: {
        cdinfo("<6>cdrom: entering %s\n", cmd == CDROMVOLCTRL ? "CDROMVOLCTRL" : "CDROMVOLREAD");
        cdrom_volctrl volume;
        if ((ret = cd_copy_in(&volume, arg, sizeof volume))) return ret;
        if ((ret = ops->audio_ioctl(cdi, cmd, &volume))) return ret;
        return cmd == CDROMVOLREAD ? cd_copy_out(arg, &volume, sizeof volume) : 0;
    }
    case CDROM_READ_SUBCHANNEL: {
        cdrom_subchnl q;
        if ((ret = cd_copy_in(&q, arg, sizeof q))) return ret;
        u8 requested = q.format;
        if (requested != ADDR_MSF && requested != ADDR_LBA) return -EINVAL;
        q.format = ADDR_MSF;
        if ((ret = ops->audio_ioctl(cdi, cmd, &q))) return ret;
        u8 format = q.format;
        convert_address_format(&q.absaddr, &format, requested);
        format = q.format;
        convert_address_format(&q.reladdr, &format, requested);
        q.format = requested;
        return cd_copy_out(arg, &q, sizeof q);
    }
    }
    return -ENOSYS;
}

}  // namespace

extern "C" int cdrom_ioctl(inode* i, file* f, unsigned cmd, unsigned long arg) {
    cdrom_device* cdi = cdrom_find_device(u16(i->i_rdev));
    if (!cdi) return -ENODEV;
    int ret;
    if (layer_ioctl(cdi, cmd, arg, &ret)) return ret;
    if (cdrom_can(cdi) & CDC_HAS_GENERIC_PACKET) {
        ret = cdrom_packet_ioctl(cdi, f, cmd, arg);
        if (ret != -ENOTTY) return ret;
    }
    return driver_ioctl(cdi, cmd, arg);
}

EXPORT_SYMBOL(cdrom_ioctl);
