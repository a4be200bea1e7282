// Changers: the mechanism status, slot status, loading and unloading, and disc selection;
// three-disc changers switched by TEST UNIT READY carry their slot in the drive record.
#include "cdrom_internal.h"
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/export.h>

extern "C" {

int cdrom_mechanism_status(cdrom_device* cdi, u8* buffer) {
    int slots = cdi->slot_count > 0 ? cdi->slot_count : 0;
    if (slots > 255) slots = 255;
    int length = 8 + 4 * slots;
    if (cdi->changer_slot) {
        memset(buffer, 0, 8 + 4 * 3);
        buffer[0] = u8(cdi->changer_slot == 3 ? 0 : cdi->changer_slot);
        buffer[5] = 3;
        for (int s = 0; s < 3; ++s) buffer[8 + 4 * s] = 0x80;
        return 0;
    }
    cdrom_packet pc;
    init_cdrom_command(&pc, buffer, length, CGC_DATA_READ);
    pc.command[0] = 0xbd;
    pc.command[8] = u8(length >> 8);
    pc.command[9] = u8(length);
    return cdi->operations->generic_packet(cdi, &pc);
}

// A status buffer for every slot the drive claims.
static u8* mechanism_buffer(cdrom_device* cdi) {
    int slots = cdi->slot_count > 3 ? cdi->slot_count : 3;
    if (slots > 255) slots = 255;
    return static_cast<u8*>(kmalloc(size_t(8 + 4 * slots), gfp_kernel));
}

int cdrom_slot_status(cdrom_device* cdi, int slot) {
    cdinfo("<6>cdrom: entering cdrom_slot_status()\n");
    if (cdi->changer_slot) return DRIVE_NO_INFO;
    if (slot < 0 || slot >= 255) return -EINVAL;
    u8* info = mechanism_buffer(cdi);
    if (!info) return -ENOMEM;
    int ret = cdrom_mechanism_status(cdi, info);
    if (!ret) ret = (info[8 + 4 * slot] & 0x80) ? DRIVE_DISC_OK : DRIVE_NO_DISC;
    kfree(info);
    return ret;
}

int cdrom_number_of_slots(cdrom_device* cdi) {
    cdinfo("<6>cdrom: entering cdrom_number_of_slots()\n");
    cdi->slot_count = 0;
    u8 info[8 + 4 * 3];
    if (cdrom_mechanism_status(cdi, info)) return 1;
    return info[5];
}

int cdrom_load_unload(cdrom_device* cdi, int slot) {
    cdinfo("<6>cdrom: entering cdrom_load_unload()\n");
    if (cdi->changer_slot && slot < 0) return 0;
    cdrom_packet pc;
    init_cdrom_command(&pc, nullptr, 0, CGC_DATA_NONE);
    if (cdi->changer_slot) {
        pc.command[7] = u8(slot);
        cdi->changer_slot = slot ? u8(slot) & 3 : 3;
    } else {
        pc.command[0] = 0xa6;
        pc.command[4] = slot >= 0 ? 3 : 2;
        pc.command[8] = u8(slot);
        pc.timeout = 6000;
    }
    return cdi->operations->generic_packet(cdi, &pc);
}

int cdrom_select_disc(cdrom_device* cdi, int slot) {
    cdinfo("<6>cdrom: entering cdrom_select_disc()\n");
    if (!(cdrom_can(cdi) & CDC_CAN_SELECT_DISK)) return -EOPNOTSUPP;
    if (cdi->operations->media_changed) cdi->operations->media_changed(cdi, slot);
    if (slot == SLOT_NONE) {
        cdi->change_flags = 3;
        return cdrom_load_unload(cdi, -1);
    }
    u8* info = mechanism_buffer(cdi);
    if (!info) return -ENOMEM;
    int ret = cdrom_mechanism_status(cdi, info);
    int current_slot = info[0] & 0x1f;
    kfree(info);
    if (ret) return ret;
    if (cdi->use_count < 2 && !cdi->door_held_locked) {
        if (slot == SLOT_CURRENT) slot = current_slot;
        cdi->change_flags = 3;
        ret = cdrom_load_unload(cdi, slot);
        return ret ? ret : slot;
    }
    if (slot == SLOT_CURRENT) return current_slot;
    return -EBUSY;
}

}  // extern "C"

EXPORT_SYMBOL(cdrom_number_of_slots);
EXPORT_SYMBOL(cdrom_select_disc);
