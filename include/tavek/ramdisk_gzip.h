// Decompressing a gzip RAM-disk image from one open descriptor into another, at boot.
#pragma once

extern "C" {
// 0 when the image decoded and its CRC and length matched; otherwise non-zero, with the
// reason printed.
int ramdisk_gzip_load(int input_fd, int output_fd);
}
