// Programmed I/O through the data register: 32-bit words, or twice as many 16-bit ones, with
// the bytes left as the drive sends them.
#include <tavek/ide.h>
#include <tavek/export.h>
#include <asm/io.h>

namespace {
// Moves data between a drive's data register and memory, with counts given in 32-bit words or, for
// ATAPI, in bytes. An interface's ideproc hook, when set, replaces the register loops and is told
// the kind of transfer by a code from 0 to 3. Otherwise io_32bit selects the access width.
volatile void* data_port(ide_drive* drive) {
    return reinterpret_cast<volatile void*>(drive->hwif->io_ports[IDE_DATA]);
}
}  // namespace

extern "C" {

void ide_pio_input(ide_drive* drive, void* buffer, unsigned words) {
    if (drive->io_32bit)
        _insl_ns(data_port(drive), buffer, int(words));
    else
        _insw_ns(data_port(drive), buffer, int(words * 2));
}

void ide_pio_output(ide_drive* drive, const void* buffer, unsigned words) {
    if (drive->io_32bit)
        _outsl_ns(data_port(drive), buffer, int(words));
    else
        _outsw_ns(data_port(drive), buffer, int(words * 2));
}

void ide_input_data(ide_drive* drive, void* buffer, unsigned words) {
    if (drive->hwif->ideproc)
        drive->hwif->ideproc(0, drive, buffer, words);
    else
        ide_pio_input(drive, buffer, words);
}

void ide_output_data(ide_drive* drive, const void* buffer, unsigned words) {
    if (drive->hwif->ideproc)
        drive->hwif->ideproc(1, drive, const_cast<void*>(buffer), words);
    else
        ide_pio_output(drive, buffer, words);
}

void atapi_input_bytes(ide_drive* drive, void* buffer, unsigned bytes) {
    if (drive->hwif->ideproc) {
        drive->hwif->ideproc(2, drive, buffer, bytes);
        return;
    }
    // Adding one rounds an odd count up to whole 16-bit units. For 5 bytes n is 6: one 32-bit
    // word, then one 16-bit unit at offset 4. The buffer therefore needs room for an even number
    // of bytes.
    unsigned n = bytes + 1;
    ide_input_data(drive, buffer, n / 4);
    if ((n & 3) >= 2)
        _insw_ns(data_port(drive), static_cast<u8*>(buffer) + (n & ~3u), 1);
}

void atapi_output_bytes(ide_drive* drive, const void* buffer, unsigned bytes) {
    if (drive->hwif->ideproc) {
        drive->hwif->ideproc(3, drive, const_cast<void*>(buffer), bytes);
        return;
    }
    // Rounds as in atapi_input_bytes, so an odd count also reads and sends the byte after the last
    // one.
    unsigned n = bytes + 1;
    ide_output_data(drive, buffer, n / 4);
    if ((n & 3) >= 2)
        _outsw_ns(data_port(drive), static_cast<const u8*>(buffer) + (n & ~3u), 1);
}

void ide_swap_data_bytes(void* buffer, unsigned words) {
    u16* p = static_cast<u16*>(buffer);
    // The count is in 32-bit words, hence twice as many halves; 0x1234 becomes 0x3412.
    for (unsigned i = 0; i < words * 2; ++i) p[i] = u16(p[i] << 8 | p[i] >> 8);
}

}  // extern "C"

EXPORT_SYMBOL(ide_input_data);
EXPORT_SYMBOL(ide_output_data);
EXPORT_SYMBOL(atapi_input_bytes);
EXPORT_SYMBOL(atapi_output_bytes);
