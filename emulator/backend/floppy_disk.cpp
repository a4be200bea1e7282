/*
 * Matches an image file to a drive by its length alone, then turns track and sector numbers into
 * positions in that file. Opening settles the kind, layout and track size before the image itself
 * is opened. Later reads and writes take their bounds and offsets from those stored values.
 */
#include "backend/floppy_disk.h"
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ruze {

FloppyGeometry floppy_geometry(FloppyKind kind) {
    switch (kind) {
    case FloppyKind::dd35: return {80, 1};
    case FloppyKind::hd35: return {80, 2};
    case FloppyKind::dd525: return {40, 1};
    case FloppyKind::none: break;
    }
    return {0, 0};
}

const char* floppy_kind_name(FloppyKind kind) {
    switch (kind) {
    case FloppyKind::dd35: return "dd35";
    case FloppyKind::hd35: return "hd35";
    case FloppyKind::dd525: return "dd525";
    case FloppyKind::none: break;
    }
    return "none";
}

namespace {
// The 2 is the number of sides: dd35 with Amiga tracks gives 80 * 2 * 11 * 1 * 512 = 901120.
uint64_t disk_bytes(FloppyKind kind, FloppyLayout layout) {
    FloppyGeometry g = floppy_geometry(kind);
    return uint64_t(g.cylinders) * 2 * layout_sectors(layout, g.density) * floppy_sector_bytes;
}
}

bool FloppyDisk::kind_for_size(uint64_t bytes, FloppyKind& kind, FloppyLayout& layout) {
    // The six sizes all differ, so at most one pair matches and the search order does not matter;
    // without a match both outputs stay untouched.
    for (FloppyKind k : {FloppyKind::dd35, FloppyKind::hd35, FloppyKind::dd525})
        for (FloppyLayout l : {FloppyLayout::amiga, FloppyLayout::msdos})
            if (disk_bytes(k, l) == bytes) {
                kind = k;
                layout = l;
                return true;
            }
    return false;
}

std::unique_ptr<FloppyDisk> FloppyDisk::open(const FloppyMedium& medium, FloppyKind kind, std::string& error) {
    struct stat st;
    if (stat(medium.file.c_str(), &st) != 0) {
        error = medium.file + ": " + strerror(errno);
        return nullptr;
    }
    FloppyKind fits;
    FloppyLayout layout;
    if (!S_ISREG(st.st_mode) || !kind_for_size(uint64_t(st.st_size), fits, layout)) {
        error = medium.file + ": not a floppy image (901120, 1802240 or 450560 bytes of Amiga tracks; "
                              "737280, 1474560 or 368640 bytes of MS-DOS tracks)";
        return nullptr;
    }
    // A drive of kind none is refused here too, since the size search never yields that kind.
    if (fits != kind) {
        error = medium.file + ": a " + floppy_kind_name(fits) + " disk does not fit a " + floppy_kind_name(kind) + " drive";
        return nullptr;
    }
    if (medium.layout && *medium.layout != layout) {
        error = medium.file + ": its size is that of " + (layout == FloppyLayout::amiga ? "an Amiga" : "an MS-DOS") +
                " layout disk";
        return nullptr;
    }
    std::unique_ptr<DiskImage> image = DiskImage::open(medium.file, medium.write_protected, error);
    if (!image) return nullptr;
    std::unique_ptr<FloppyDisk> d(new FloppyDisk);
    d->image_ = std::move(image);
    d->layout_ = layout;
    d->sectors_ = layout_sectors(layout, floppy_geometry(kind).density);
    d->tracks_ = floppy_geometry(kind).cylinders * 2;
    d->write_protected_ = medium.write_protected;
    return d;
}

// Track 3 of a disk with 11 sectors per track starts at image sector 33; the range test comes
// first, so a track past the end never reaches the image.
bool FloppyDisk::read_track(unsigned track, uint8_t* out) {
    return track < tracks_ && image_->read(uint64_t(track) * sectors_, sectors_, out);
}

// Without the sector bound, sector 11 of track 0 on an 11-sector layout would land on the first
// sector of track 1.
bool FloppyDisk::write_sector(unsigned track, unsigned sector, const uint8_t* data) {
    return track < tracks_ && sector < sectors_ && !write_protected_ &&
           image_->write(uint64_t(track) * sectors_ + sector, 1, data);
}

} // namespace ruze
