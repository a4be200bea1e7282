// The raw MFM tracks the floppy drives hold: one revolution as a circle of 16-bit words.
// A track is built from its 512-byte sectors in the Amiga (odd/even longwords, XOR
// checksums) or the MS-DOS (byte-wise MFM, CRC-CCITT) layout, and read back from whatever
// the guest last wrote on the circle.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include "backend/floppy_layout.h"

namespace ruze {

// Damage the model can give a track, for the driver's error paths.
enum class TrackFault { none, bad_header_checksum, bad_data_checksum, wrong_track, no_sync, no_sync_at_all };

constexpr uint16_t mfm_sync_word = 0x4489;

// The circle of `length` bytes (even) holding `sectors` sectors of `data` for track `track`
// (cylinder * 2 + head).
std::vector<uint8_t> mfm_encode_track(FloppyLayout layout, unsigned track, unsigned sectors, const uint8_t* data,
                                      size_t length, TrackFault fault = TrackFault::none);

// Reads every intact sector of track `track` off the circle into `out` (sectors * 512
// bytes); the result has bit k set for each sector k found with good checksums.
uint32_t mfm_decode_track(FloppyLayout layout, unsigned track, unsigned sectors, const std::vector<uint8_t>& circle,
                          uint8_t* out);

// CRC-CCITT (0x1021, MSB first) continued over `n` bytes.
uint16_t crc_ccitt(uint16_t crc, const uint8_t* p, size_t n);

} // namespace ruze
