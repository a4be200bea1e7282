// A floppy disk in a drive: an image file of 512-byte sectors in the order
// track (cylinder * 2 + head), then sector. Its size names the layout: 901120 and 1802240
// bytes (450560 for 5.25") hold Amiga tracks of 11 or 22 sectors, 737280 and 1474560 bytes
// (368640) hold MS-DOS tracks of 9 or 18 sectors; `layout=` only states the same.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "backend/floppy_layout.h"
#include "backend/disk_image.h"

namespace ruze {

enum class FloppyKind { none, dd35, hd35, dd525 };

struct FloppyGeometry {
    unsigned cylinders;   // 0: no drive
    unsigned density;     // sectors-per-track factor: 1 double, 2 high density
};
FloppyGeometry floppy_geometry(FloppyKind kind);
const char* floppy_kind_name(FloppyKind kind);

// What the host puts in a drive.
struct FloppyMedium {
    std::string file;
    bool write_protected = false;             // the file is opened read-only as well
    std::optional<FloppyLayout> layout;       // none: from the size
};

class FloppyDisk {
public:
    // The drive kind and layout whose disks are `bytes` long; false when none is.
    static bool kind_for_size(uint64_t bytes, FloppyKind& kind, FloppyLayout& layout);
    // Null with `error` set when the file does not fit a drive of `kind`.
    static std::unique_ptr<FloppyDisk> open(const FloppyMedium& medium, FloppyKind kind, std::string& error);

    FloppyLayout layout() const { return layout_; }
    unsigned sectors() const { return sectors_; }   // per track
    unsigned tracks() const { return tracks_; }
    bool write_protected() const { return write_protected_; }
    const std::string& path() const { return image_->path(); }

    // `out` holds sectors() * 512 bytes; false on a host I/O error or a track past the end.
    bool read_track(unsigned track, uint8_t* out);
    bool write_sector(unsigned track, unsigned sector, const uint8_t* data);

private:
    FloppyDisk() = default;
    std::unique_ptr<DiskImage> image_;
    FloppyLayout layout_ = FloppyLayout::amiga;
    unsigned sectors_ = 0, tracks_ = 0;
    bool write_protected_ = false;
};

} // namespace ruze
