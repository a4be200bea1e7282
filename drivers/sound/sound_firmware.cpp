// Firmware for sound drivers, read whole from a file through the kernel's own file calls.
#include <tavek/sound.h>
#include <tavek/export.h>
#include <tavek/fcntl.h>
#include <tavek/file_table.h>
#include <tavek/kernel.h>
#include <tavek/sched.h>
#include <tavek/syscalls.h>
#include <tavek/vmalloc.h>

namespace {

int firmware_read_file(const char* name, char** fp) {
    long fd = sys_open(name, O_RDONLY, 0);
    if (fd < 0) {
        printk("<6>Unable to load '%s'.\n", name);
        return 0;
    }
    unsigned ufd = unsigned(fd);
    long length = sys_lseek(ufd, 0, 2);
    if (length <= 0 || length > FIRMWARE_MAX_BYTES) {
        printk("<6>Invalid firmware '%s'\n", name);
        sys_close(ufd);
        return 0;
    }
    sys_lseek(ufd, 0, 0);
    char* dp = static_cast<char*>(vmalloc(unsigned(length)));
    if (!dp) {
        printk("<6>Out of memory loading '%s'.\n", name);
        sys_close(ufd);
        return 0;
    }
    if (sys_read(ufd, dp, size_t(length)) != length) {
        printk("<6>Failed to read '%s'.\n", name);
        vfree(dp);
        sys_close(ufd);
        return 0;
    }
    sys_close(ufd);
    *fp = dp;
    return int(length);
}

}  // namespace

extern "C" int mod_firmware_load(const char* name, char** fp) {
    // The file calls below take kernel pointers.
    auto saved = current->thread.address_limit;
    current->thread.address_limit = 0;
    int r = firmware_read_file(name, fp);
    current->thread.address_limit = saved;
    return r;
}

EXPORT_SYMBOL(mod_firmware_load);
