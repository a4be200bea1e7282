// The eight interface records, their defaults, and the look-ups from device numbers to drives.
#include <tavek/ide.h>
#include <tavek/export.h>
#include <tavek/string.h>
#include <tavek/genhd.h>

extern "C" {

constinit hwif ide_hwifs[MAX_HWIFS] = {};
constinit ide_module* ide_probe = nullptr;
constinit ide_module* ide_modules = nullptr;
// Slot n takes entry n as its block major, so slot 1 gets 22; reordering the table would renumber
// existing devices.
const u8 ide_hwif_majors[10] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

// Overwrites the whole slot, pointers included, without freeing anything. A caller with live
// resources must release or copy them first, as ide_unregister does.
void ide_hwif_defaults(int index) {
    hwif* h = &ide_hwifs[index];
    memset(h, 0, sizeof(*h));
    h->index = u8(index);
    // The platform has no default ports, so every address stays 0.
    h->noprobe = !h->io_ports[IDE_DATA];
    h->major = ide_hwif_majors[index];
    // The wipe above supplies the terminating zero, and a single digit is written, so index must
    // stay within 0 to 9.
    h->name[0] = 'i', h->name[1] = 'd', h->name[2] = 'e', h->name[3] = char('0' + index);
    h->bus_state = 1;
    for (int unit = 0; unit < MAX_DRIVES; ++unit) {
        ide_drive* d = &h->drives[unit];
        // Unit 0 gets 0xa0 and unit 1 gets 0xb0.
        d->select = u8(0xa0 | (unit << 4));
        d->special = SPECIAL_SET_GEOMETRY | SPECIAL_RECALIBRATE;
        // Letters run on across slots: with two units per interface, slot 1 unit 0 is 'a' + 2,
        // giving hdc.
        d->name[0] = 'h', d->name[1] = 'd', d->name[2] = char('a' + index * MAX_DRIVES + unit);
        d->media = ide_disk;
        d->hwif = h;
        d->ctl = 0x08;
        d->ready_stat = READY_STAT;
        d->bad_wstat = BAD_W_STAT;
        d->max_failures = 1;
        init_waitqueue_head(&d->wqueue);
    }
}

// Relies on the major's data field pointing at its hwif; ide_unregister clears that field, so the
// major must still be registered.
request_queue* ide_get_queue(dev_t dev) {
    hwif* h = static_cast<hwif*>(blk_dev[major_of(dev)].data);
    return &h->drives[(minor_of(dev) >> PARTN_BITS) & 1].queue;
}

ide_drive* get_info_ptr(dev_t dev) {
    int major = major_of(dev);
    unsigned unit = minor_of(dev) >> PARTN_BITS;
    for (hwif& h : ide_hwifs) {
        if (!h.present || h.major != major) continue;
        // A matching major ends the search, whether or not the unit turns out to be usable.
        if (unit >= MAX_DRIVES) return nullptr;
        ide_drive* d = &h.drives[unit];
        return d->present ? d : nullptr;
    }
    return nullptr;
}

// The model field is 40 bytes and a device need not end it with a zero.
bool ide_id_model_has(const u16* id, const char* word) {
    const char* model = ide_id_model(id);
    size_t len = strnlen(model, 40), n = strlen(word);
    // Adding n to at, rather than subtracting it from len, keeps the unsigned arithmetic from
    // wrapping when the word is longer than the model.
    for (size_t at = 0; at + n <= len; ++at)
        if (!memcmp(model + at, word, n)) return true;
    return false;
}

int drive_is_flashcard(ide_drive* drive) {
    if (!drive->removable || !drive->id) return 0;
    if (drive->id[0] == 0x848a) return 1;
    // Each len is the text's length without its zero, so these are prefix matches and a longer
    // model name still counts.
    static const struct { const char* text; int len; } models[] = {
        {"KODAK ATA_FLASH", 15}, {"Hitachi CV", 10}, {"SunDisk SDCFB", 13},
        {"HAGIWARA HPC", 12},    {"LEXAR ATA_FLASH", 15}, {"ATA_FLASH", 9},
    };
    const char* model = reinterpret_cast<const char*>(&drive->id[27]);
    for (auto& m : models)
        if (!strncmp(model, m.text, m.len)) return 1;
    return 0;
}

unsigned long current_capacity(ide_drive* drive) {
    if (!drive->present || !drive->driver) return 0;
    return drive->driver->capacity(drive);
}

}  // extern "C"

EXPORT_SYMBOL(ide_hwifs);
EXPORT_SYMBOL(ide_probe);
