// The BIOS geometry that overlay software and translating BIOSes expect, worked out when the
// PC partition reader recognises their marks on an IDE disk.
#include <tavek/ide.h>
#include <tavek/kernel.h>
#include <tavek/export.h>

extern "C" {

// Works out a translated geometry and stores it as the drive's BIOS geometry, along with any
// sector remapping. The caller's kind selects the remap and the conditions for translating; the
// cylinder count then follows from the capacity, at 63 sectors a track. A forced geometry is never
// replaced.
void ide_ontrack_geometry(ide_drive* drive, int heads, unsigned* c, unsigned* h, unsigned* s) {
    static const u8 head_vals[] = {4, 8, 16, 32, 64, 128, 255, 0};
    unsigned long total = drive->driver ? drive->driver->capacity(drive) : 0;
    *s = 63;
    if (heads) {
        *h = unsigned(heads);
        *c = unsigned(total / (63 * unsigned(heads)));
        return;
    }
    unsigned hv = 255;
    // Takes the fewest heads that keep within 1024 cylinders. For 5,000,000 sectors, 64 heads
    // reach only 4,128,768, so 128 are used, with 620 cylinders. Larger disks than the table
    // covers keep 255.
    for (const u8* p = head_vals; *p; ++p)
        if (63ul * *p * 1024 >= total) {
            hv = *p;
            break;
        }
    *h = hv;
    *c = unsigned(total / (63 * hv));
}

int ide_remap_bios_geometry(dev_t dev, int kind, int heads, const char* msg) {
    ide_drive* drive = get_info_ptr(dev);
    if (!drive) return 0;
    int result = 0;
    const char* note = "";
    // A remap_sector0 of 2 rules out both remaps, though the geometry may still be translated.
    if (drive->remap_sector0 != 2) {
        if (kind == 1) {
            drive->sector_offset = 63;
            note = " [remap +63]";
            result = 1;
        } else if (kind == -1 && drive->remap_sector0 == 0) {
            drive->remap_sector0 = 1;
            note = " [remap 0->1]";
            result = 1;
        }
    }
    bool translate = !drive->forced_geom;
    switch (heads) {
    case 32: case 64: case 128: case 240: case 255: break;
    // Any other head count becomes 0, which lets ide_ontrack_geometry choose.
    default: heads = 0; break;
    }
    if (kind == 2 && (!heads || (drive->bios_head >= heads && drive->bios_sect == 63)))
        translate = false;
    // More than 16 heads means the geometry is already a translated one.
    if (kind == -1 && drive->bios_head > 16) translate = false;
    if (translate) {
        unsigned c, h, s;
        ide_ontrack_geometry(drive, heads, &c, &h, &s);
        drive->bios_cyl = c;
        drive->bios_head = u8(h);
        drive->bios_sect = u8(s);
        result = 1;
    }
    // Stored on every call that finds a drive, even when the result is 0.
    drive->part[0].sector_count = u32(current_capacity(drive));
    if (result)
        printk("%s%s [%d/%d/%d]", msg, note, drive->bios_cyl, drive->bios_head, drive->bios_sect);
    return result;
}

}  // extern "C"

EXPORT_SYMBOL(ide_remap_bios_geometry);
