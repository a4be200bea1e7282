// Loading a gzip-compressed RAM-disk image from one descriptor into another: the buffers, the
// refill and flush the decoder calls, and its error report. Only the boot uses it.
#include "core/gzip/inflate_internal.h"
#include <tavek/kernel.h>
#include <tavek/mm.h>
#include <tavek/slab.h>
#include "core/boot_syscall.h"

// Runs one gzip load: the decoder pulls bytes through gzip_fill_input, and full windows go out
// through gzip_flush_window, which also updates the checksum and byte count that the trailer is
// checked against. Everything works on the one global gz_state, so a second load must not start
// before the first has returned. A failure sets `failed`, which ends the input at the next refill
// and so stops the decoder.
constinit gzip_state gz_state = {};

namespace {

long __init descriptor_read(int fd, void* buffer, u32 count) {
    if (gz_state.io && gz_state.io->read) return gz_state.io->read(fd, buffer, count);
    return boot_syscall(NR_read, fd, boot_arg(buffer), long(count));
}

long __init descriptor_write(int fd, const void* buffer, u32 count) {
    if (gz_state.io && gz_state.io->write) return gz_state.io->write(fd, buffer, count);
    return boot_syscall(NR_write, fd, boot_arg(buffer), long(count));
}

}

extern "C" int __init gzip_fill_input() {
    // After an error no more input is read, so a write the RAM disk refused stops the decode at
    // the next refill, not at the end of the image.
    if (gz_state.failed) {
        gz_state.input_ended = 1;
        return -1;
    }
    long n = descriptor_read(gz_state.input_fd, gz_state.input, GZIP_INPUT_SIZE);
    if (n <= 0) {
        gz_state.input_ended = 1;
        return -1;
    }
    if (u32(n) > GZIP_INPUT_SIZE) n = GZIP_INPUT_SIZE;
    gz_state.input_size = u32(n);
    // Byte 0 is handed out by the return below, so the next read starts at index 1.
    gz_state.input_pos = 1;
    return gz_state.input[0];
}

// A write the RAM disk does not take in full would leave a cut-off file system behind that
// still passes the trailer's checks, so it fails the load.
extern "C" void __init gzip_flush_window() {
    u32 n = gz_state.window_pos;
    const u8* window = gz_state.window;
    u32 crc = gz_state.crc;
    for (u32 i = 0; i < n; ++i) crc = gz_state.crc_table[(crc ^ window[i]) & 0xff] ^ (crc >> 8);
    gz_state.crc = crc;
    if (n) {
        long written = descriptor_write(gz_state.output_fd, window, n);
        // Only the first failure is reported; later flushes still count and checksum their bytes.
        if (written != long(n) && !gz_state.failed) gzip_error("write error\n");
    }
    gz_state.output_count += n;
    gz_state.window_pos = 0;
}

extern "C" void __init gzip_error(const char* message) {
    printk("<3>%s", message);
    gz_state.failed = 1;
}

extern "C" void* __init gzip_alloc(u32 size) {
    void* block = kmalloc(size, gfp_kernel);
    if (block) ++gz_state.tables_live;
    return block;
}

extern "C" void __init gzip_free(void* block) {
    // Null must leave before the decrement, or `tables_live` would no longer match the blocks
    // handed out.
    if (!block) return;
    --gz_state.tables_live;
    kfree(block);
}

extern "C" int __init ramdisk_gzip_load(int input_fd, int output_fd) {
    gz_state.input_fd = input_fd;
    gz_state.output_fd = output_fd;
    gz_state.input_size = 0;
    gz_state.input_pos = 0;
    gz_state.window_pos = 0;
    gz_state.output_count = 0;
    gz_state.failed = 0;
    gz_state.input_ended = 0;

    gz_state.input = static_cast<u8*>(kmalloc(GZIP_INPUT_SIZE, gfp_kernel));
    if (!gz_state.input) {
        printk("<3>RAMDISK: Couldn't allocate gzip buffer\n");
        return -1;
    }
    gz_state.window = static_cast<u8*>(kmalloc(GZIP_WINDOW_SIZE, gfp_kernel));
    if (!gz_state.window) {
        printk("<3>RAMDISK: Couldn't allocate gzip window\n");
        kfree(gz_state.input);
        gz_state.input = nullptr;
        return -1;
    }
    // This also sets the running CRC back to all ones, so it has to run before every decode.
    gz_crc_table_make();
    int result = gz_member_decode();
    kfree(gz_state.window);
    kfree(gz_state.input);
    gz_state.window = nullptr;
    gz_state.input = nullptr;
    return result;
}
