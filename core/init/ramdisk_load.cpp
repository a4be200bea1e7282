// Loading a RAM-disk image into RAM disk 0: from the handed-over initial RAM disk or from
// floppies, plain or gzip-compressed, asking for each further disk on the console.
#include <tavek/ramdisk_gzip.h>
#include "init_internal.h"
#include "core/boot_syscall.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/slab.h>
#include <tavek/mm.h>
#include <tavek/byteorder.h>
#include <tavek/stdarg.h>
#include <asm/setup.h>

namespace {

// Copies an image onto /dev/ram in 1 KB blocks or through the gzip decoder. ramdisk_image_load
// opens both devices and lets ramdisk_image_identify look at the image's first bytes; the answer
// picks the decoder, the plain copy or no load at all. The plain copy checks the claimed size
// against the RAM disk first, and when the source device is smaller than the image it closes it,
// has floppy_change_prompt ask for the next disk and opens it again. Both paths read from the
// descriptor's current position, which identification leaves at the start of the image.
constexpr unsigned long BLOCK_SIZE_REQUEST = 0x20001260;
constexpr unsigned long FLOPPY_EJECT = 0x2000025a;
constexpr unsigned long TERMINAL_GET = 0x402c7413;
constexpr unsigned long TERMINAL_SET_FLUSHED = 0x802c7416;
constexpr u32 CANONICAL_MODE = 0x100;
// The local-mode word's offset in the terminal settings record.
constexpr unsigned TERMINAL_LFLAG_WORD = 3;
constexpr unsigned TERMINAL_SETTINGS_SIZE = 44;

u32 __init be16_at(const u8* p) { return u32(p[0]) << 8 | p[1]; }
u32 __init be32_at(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u32 __init le32_at(const u8* p) { return u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0]; }

// A device's size in 1 KB blocks, 0 when it cannot be told.
int __init device_blocks(int fd) {
    long sectors = 0;
    // The shift turns 512-byte sectors into 1 KB blocks: 2880 sectors give 1440. A caller that
    // gets 0 refuses the load, either as an image too big for the RAM disk or as a source of
    // unknown size.
    if (boot_syscall(NR_ioctl, fd, BLOCK_SIZE_REQUEST, boot_arg(&sectors)) < 0) return 0;
    return int(sectors >> 1);
}

}  // namespace

// Gives the image's size in 1 KB blocks, 0 for a gzip image, whose unpacked size is not looked up
// here, and -1 when nothing usable is found or the buffer cannot be allocated.
extern "C" int __init ramdisk_image_identify(int fd, int start_block) {
    u8* buf = static_cast<u8*>(kmalloc(512, gfp_kernel));
    if (!buf) return -1;
    // If the first read delivers nothing, this filler matches none of the signatures tested below.
    memset(buf, 0xe5, 512);
    bool compressed = false;
    // Header sizes are worked out in 64 bits; only 1..2^31 - 1 blocks describe a disk.
    u64 blocks = 0;
    boot_syscall(NR_lseek, fd, long(start_block) * 1024, 0);
    boot_syscall(NR_read, fd, boot_arg(buf), 512);
    if (buf[0] == 0x1f && (buf[1] == 0x8b || buf[1] == 0x9e)) {
        printk("<5>RAMDISK: Compressed image found at block %d\n", start_block);
        compressed = true;
    } else if (!memcmp(buf, "-rom1fs-", 8)) {
        printk("<5>RAMDISK: romfs filesystem found at block %d\n", start_block);
        // The romfs header holds its size in bytes, so it is rounded up: 1025 bytes take 2 blocks.
        blocks = (u64(be32_at(buf + 8)) + 1023) / 1024;
    } else {
        // Minix and ext2 keep their superblock 1024 bytes into the file system, one block past the
        // start, so the buffer is read again from there.
        boot_syscall(NR_lseek, fd, (long(start_block) + 1) * 1024, 0);
        boot_syscall(NR_read, fd, boot_arg(buf), 512);
        u32 magic = be16_at(buf + 16);
        if (magic == 0x137f || magic == 0x138f) {
            printk("<5>RAMDISK: Minix filesystem found at block %d\n", start_block);
            u32 zone_shift = be16_at(buf + 10);
            // A shift of 32 or more leaves `blocks` at 0, which is rejected below. Smaller ones
            // cannot overflow 64 bits.
            if (zone_shift < 32) blocks = u64(be16_at(buf + 2)) << zone_shift;
        } else if (buf[56] == 0x53 && buf[57] == 0xef) {
            printk("<5>RAMDISK: ext2 filesystem found at block %d\n", start_block);
            // The block count is in blocks of 1 KB << the size shift at byte 24.
            u32 block_shift = le32_at(buf + 24);
            // For example, 5000 blocks with a shift of 2 are 4 KB each and make 20000 blocks of 1
            // KB.
            if (block_shift < 32) blocks = u64(le32_at(buf + 4)) << block_shift;
        }
    }
    int result = -1;
    if (compressed)
        result = 0;
    else if (blocks > 0 && blocks <= 0x7fffffff)
        result = int(blocks);
    else
        printk("<5>RAMDISK: Couldn't find valid RAM disk image starting at %d.\n", start_block);
    // The probes moved the file position. Without this seek the loader would start reading in the
    // middle of the image.
    boot_syscall(NR_lseek, fd, long(start_block) * 1024, 0);
    kfree(buf);
    return result;
}

// Returns 1 when the whole image is on the RAM disk and 0 otherwise, the reverse of
// ramdisk_gzip_load, where 0 is success.
extern "C" int __init ramdisk_image_load(const char* from) {
    static const char spinner[4] = {'|', '/', '-', '\\'};
    int result = 0;
    long out = boot_syscall(NR_open, boot_arg("/dev/ram"), OPEN_READ_WRITE, 0);
    long in = out < 0 ? -1 : boot_syscall(NR_open, boot_arg(from), OPEN_READ_ONLY, 0);
    if (out >= 0 && in >= 0) {
        int n = ramdisk_image_identify(int(in), ramdisk_image_block);
        if (n == 0) {
            // No size check is possible before unpacking; an image too big for the RAM disk shows
            // up as a short write in gzip_flush_window and fails the load.
            if (ramdisk_gzip_load(int(in), int(out)) == 0) result = 1;
        } else if (n > 0) {
            int ram_blocks = device_blocks(int(out));
            char* buf = nullptr;
            int size = 0;
            bool from_initrd = !strcmp(from, "/dev/initrd");
            // The handed-over image bounds what its header may claim.
            int initrd_blocks = int((initrd_image_end - initrd_image_start + 1023) / 1024);
            if (n > ram_blocks) {
                printk("RAMDISK: image too big! (%d/%d blocks)\n", n, ram_blocks);
            } else if (from_initrd && n > initrd_blocks) {
                printk("RAMDISK: image too big! (%d/%d blocks)\n", n, initrd_blocks);
            } else if (!(buf = static_cast<char*>(kmalloc(1024, gfp_kernel)))) {
                printk("<3>RAMDISK: could not allocate buffer\n");
            } else if (!(size = from_initrd ? n : device_blocks(int(in)))) {
                printk("<3>RAMDISK: could not determine device size\n");
            } else {
                // `size` is what one disk holds, so 1441 blocks from 1440-block disks are
                // announced as 2 disks. For the initial RAM disk `size` equals `n`, and the disk
                // change below is never reached.
                printk("<5>RAMDISK: Loading %d blocks [%d disk%s] into ram disk... ", n,
                       (n - 1) / size + 1, n > size ? "s" : "");
                bool lost = false, io_error = false;
                for (int i = 0, turn = 0; i < n && !lost; ++i) {
                    // With 1440-block disks, block 1440 is the first of disk 2: disk 1 is reported
                    // done, then disk 2 is asked for. The reopened device is read from its
                    // beginning.
                    if (i && i % size == 0) {
                        printk("done disk #%d.\n", i / size);
                        if (boot_syscall(NR_close, in) < 0) {
                            printk("Error closing the disk.\n");
                            lost = true;
                            break;
                        }
                        floppy_change_prompt("disk #%d", i / size + 1);
                        in = boot_syscall(NR_open, boot_arg(from), OPEN_READ_ONLY, 0);
                        if (in < 0) {
                            printk("Error opening disk.\n");
                            lost = true;
                            break;
                        }
                        printk("Loading disk #%d... ", i / size + 1);
                        turn = 0;
                    }
                    // A block that cannot be read or written fails the load: a disk with
                    // holes is no copy of the image. Only the image's last block may end
                    // early (a romfs image need not fill it).
                    long got = boot_syscall(NR_read, in, boot_arg(buf), 1024);
                    bool short_end = i == n - 1 && got > 0;
                    // Zeroes replace what the previous block left in the buffer, since a full 1024
                    // bytes are written whatever was read.
                    if (got >= 0 && got < 1024 && short_end) memset(buf + got, 0, 1024 - got);
                    if ((got != 1024 && !short_end) ||
                        boot_syscall(NR_write, out, boot_arg(buf), 1024) != 1024) {
                        printk("<3>RAMDISK: I/O error at block %d\n", i);
                        io_error = true;
                        break;
                    }
                    if (i % 16 == 0) printk("%c\b", spinner[turn++ & 3]);
                }
                if (lost) {
                    kfree(buf);
                    // Here `in` was either already passed to close or failed to open again, so the
                    // jump skips the close below.
                    goto close_out;
                }
                if (!io_error) {
                    printk("done.\n");
                    result = 1;
                }
            }
            // `buf` is still null when a size check refused the image, and kfree accepts that.
            kfree(buf);
        }
    }
    if (in >= 0) boot_syscall(NR_close, in);
close_out:
    if (out >= 0) boot_syscall(NR_close, out);
    // The device node goes away whether or not the load worked, so another load needs it created
    // again.
    boot_syscall(NR_unlink, boot_arg("/dev/ram"));
    return result;
}

extern "C" void __init floppy_change_prompt(const char* fmt, ...) {
    char text[80];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);

    // Ejecting is optional: if the device does not open, the prompt still appears.
    long fd = boot_syscall(NR_open, boot_arg("/dev/root"), OPEN_READ_WRITE_NO_DELAY, 0);
    if (fd >= 0) {
        boot_syscall(NR_ioctl, fd, FLOPPY_EJECT, 0);
        boot_syscall(NR_close, fd);
    }
    printk("<5>VFS: Insert %s and press ENTER\n", text);
    fd = boot_syscall(NR_open, boot_arg("/dev/console"), OPEN_READ_WRITE, 0);
    // Without a console nobody can be waited for, so the caller carries on at once.
    if (fd < 0) return;
    u32 settings[TERMINAL_SETTINGS_SIZE / 4] = {};
    char c;
    boot_syscall(NR_ioctl, fd, TERMINAL_GET, boot_arg(settings));
    // Outside canonical mode the read returns after a single byte, so any key continues, not just
    // ENTER.
    settings[TERMINAL_LFLAG_WORD] &= ~CANONICAL_MODE;
    // Setting the mode with a flush drops keys typed earlier, which would otherwise answer the
    // prompt before the disk is changed.
    boot_syscall(NR_ioctl, fd, TERMINAL_SET_FLUSHED, boot_arg(settings));
    boot_syscall(NR_read, fd, boot_arg(&c), 1);
    settings[TERMINAL_LFLAG_WORD] |= CANONICAL_MODE;
    boot_syscall(NR_ioctl, fd, TERMINAL_SET_FLUSHED, boot_arg(settings));
    boot_syscall(NR_close, fd);
}
