// The layer's list of drives: registration, which prepares a drive's options and trims its
// operations table to the slots it fills, and lookup by device number.
#include "cdrom_internal.h"
#include <tavek/export.h>

namespace {
// Drives form a singly linked list through their own next field, newest first, with top_cdrom as
// its head. register_cdrom clears the capabilities a driver has no function for, derives the
// drive's options from the global settings and links it in; unregister_cdrom unlinks it again. The
// list stores pointers only, so a drive's structure must stay in place while it is registered.
constinit cdrom_device* top_cdrom = nullptr;
constinit bool banner_printed = false;

// Pairs capability bits with a test that is true when the operation behind them is missing.
struct capability_slot {
    u32 bits;
    bool (*empty)(const cdrom_device_ops*);
};

// One row may clear several bits: without tray_move, both opening and closing the tray go.
// Capabilities with no row stay as the driver declared them.
constexpr capability_slot slots[] = {
    {CDC_CAN_CLOSE_TRAY | CDC_CAN_OPEN_TRAY, [](const cdrom_device_ops* o) { return !o->tray_move; }},
    {CDC_CAN_LOCK_TRAY, [](const cdrom_device_ops* o) { return !o->lock_door; }},
    {CDC_CAN_CHANGE_SPEED, [](const cdrom_device_ops* o) { return !o->select_speed; }},
    {CDC_CAN_READ_MULTISESSION, [](const cdrom_device_ops* o) { return !o->get_last_session; }},
    {CDC_CAN_READ_MCN, [](const cdrom_device_ops* o) { return !o->get_mcn; }},
    {CDC_REPORTS_MEDIA_CHANGED, [](const cdrom_device_ops* o) { return !o->media_changed; }},
    {CDC_CAN_PLAY_AUDIO, [](const cdrom_device_ops* o) { return !o->audio_ioctl; }},
    {CDC_CAN_RESET, [](const cdrom_device_ops* o) { return !o->reset; }},
    {CDC_HAS_DEVICE_IOCTLS, [](const cdrom_device_ops* o) { return !o->dev_ioctl; }},
    {CDC_HAS_DRIVE_STATUS, [](const cdrom_device_ops* o) { return !o->drive_status; }},
    {CDC_HAS_GENERIC_PACKET, [](const cdrom_device_ops* o) { return !o->generic_packet; }},
};
}  // namespace

extern "C" {

// Defaults for drives registered later; cdrom_apply_settings also pushes them to drives already
// listed.
constinit int cdrom_autoclose = 1, cdrom_autoeject = 0, cdrom_lock = 1, cdrom_check_media = 0,
              cdrom_debug = 0;

// Returns -1 for a device number out of range and -2 when open or release is missing; in both
// cases the drive is not listed.
int register_cdrom(cdrom_device* cdi) {
    cdinfo("<6>cdrom: entering register_cdrom\n");
    cdi->door_held_locked = 0;
    if (cdi->device_number >= 0xff00) return -1;
    cdrom_device_ops* ops = cdi->operations;
    if (!ops->open || !ops->release) return -2;
    // The first accepted drive also brings up the settings directory.
    if (!banner_printed) {
        printk("<6>Uniform CD-ROM driver Revision: 3.12\n");
        banner_printed = true;
        cdrom_settings_register();
    }
    // Must run before cdrom_can is used for the options. It writes to the driver's own table,
    // which therefore has to be writable, and drives sharing that table share the result.
    for (const capability_slot& s : slots)
        if (s.empty(ops)) ops->capability &= ~s.bits;
    cdi->change_flags = 0;
    u32 options = CDO_NONBLOCK_OPEN;
    u32 can = cdrom_can(cdi);
    if (cdrom_autoclose == 1 && (can & CDC_CAN_CLOSE_TRAY)) options |= CDO_AUTOCLOSE;
    if (cdrom_autoeject == 1 && (can & CDC_CAN_OPEN_TRAY)) options |= CDO_AUTOEJECT;
    if (cdrom_lock == 1) options |= CDO_LOCK;
    if (cdrom_check_media == 1) options |= CDO_CHECK_TYPE;
    cdi->options = options;
    cdi->unit_number = -1;
    // Forces an end to the name, as it is printed as a string next.
    cdi->name[sizeof cdi->name - 1] = 0;
    cdinfo("<6>cdrom: drive \"/dev/%s\" registered\n", cdi->name);
    cdi->next = top_cdrom;
    top_cdrom = cdi;
    return 0;
}

// Finds the drive by device number, not by pointer. link points at whichever pointer leads to the
// drive, top_cdrom or a next field, so removing the first entry needs no special case. The
// structure is not freed here. Returns -2 if no drive matches.
int unregister_cdrom(cdrom_device* unreg) {
    cdinfo("<6>cdrom: entering unregister_cdrom\n");
    if (unreg->device_number >= 0xff00) return -1;
    cdrom_device** link = &top_cdrom;
    while (*link && (*link)->device_number != unreg->device_number) link = &(*link)->next;
    cdrom_device* cdi = *link;
    if (!cdi) return -2;
    *link = cdi->next;
    cdi->next = nullptr;
    cdinfo("<6>cdrom: drive \"/dev/%s\" unregistered\n", cdi->name);
    return 0;
}

// If two drives had the same number, the one registered last would be found.
cdrom_device* cdrom_find_device(u16 dev) {
    for (cdrom_device* cdi = top_cdrom; cdi; cdi = cdi->next)
        if (cdi->device_number == dev) return cdi;
    return nullptr;
}

// Other files walk the list from here through next.
cdrom_device* cdrom_first_device() { return top_cdrom; }

}  // extern "C"

EXPORT_SYMBOL(register_cdrom);
EXPORT_SYMBOL(unregister_cdrom);
EXPORT_SYMBOL(cdrom_find_device);
