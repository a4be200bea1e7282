// How a floppy image's sectors lie on its tracks: the Amiga's 11 or the MS-DOS 9 per track
// at double density, twice that at high density.
#pragma once

namespace ruze {

enum class FloppyLayout { amiga, msdos };

constexpr unsigned floppy_sector_bytes = 512;

// Sectors per track for a layout on a drive of that density factor (1 DD, 2 HD).
inline unsigned layout_sectors(FloppyLayout l, unsigned density) { return (l == FloppyLayout::amiga ? 11 : 9) * density; }

} // namespace ruze
