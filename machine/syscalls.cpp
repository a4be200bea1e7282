// System calls whose argument conventions belong to this port: pipe, the select entry with its
// old one-block form, and the calls this platform refuses.
#include <tavek/fs.h>
#include <tavek/file_table.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/poll.h>
#include <asm/uaccess.h>

struct exception_frame;


extern "C" long sys_pipe(long fds, long, long, long, long, long, exception_frame*) {
    int pair[2];
    int error = create_pipe_pair(pair);
    if (error) return error;
    if (!user_write_block((void*)fds, pair, sizeof pair)) return 0;
    // The caller never learnt the numbers: left open, the ends could never be closed.
    sys_close(unsigned(pair[0]));
    sys_close(unsigned(pair[1]));
    return -EFAULT;
}

// Old programs pass one block of the five arguments; no descriptor count reaches 4096. A
// negative count is select's own error, not an address.
extern "C" long select_entry(long n, long in, long out, long except, long timeout, long,
                             exception_frame*) {
    if (n > 4095) {
        u32 block[5];
        if (user_read_block(block, (const void*)n, sizeof block)) return -EFAULT;
        n = long(s32(block[0]));
        in = long(block[1]);
        out = long(block[2]);
        except = long(block[3]);
        timeout = long(block[4]);
    }
    return sys_select(int(n), reinterpret_cast<u32*>(in), reinterpret_cast<u32*>(out),
                      reinterpret_cast<u32*>(except), reinterpret_cast<void*>(timeout));
}

extern "C" long sys_ioperm(long, long, long, long, long, long, exception_frame*) {
    printk("<3>sys_ioperm()\n");
    return -EIO;
}

extern "C" long sys_iopl(long a, long b, long c, long d, long, long, exception_frame*) {
    printk("<3>sys_iopl(%x, %x, %x, %x)!\n", unsigned(a), unsigned(b), unsigned(c), unsigned(d));
    return -ENOSYS;
}

extern "C" long sys_vm86(long a, long b, long c, long d, long, long, exception_frame*) {
    printk("<3>sys_vm86(%x, %x, %x, %x)!\n", unsigned(a), unsigned(b), unsigned(c), unsigned(d));
    return -ENOSYS;
}

extern "C" long sys_modify_ldt(long a, long b, long c, long d, long, long, exception_frame*) {
    printk("<3>sys_modify_ldt(%x, %x, %x, %x)!\n", unsigned(a), unsigned(b), unsigned(c),
           unsigned(d));
    return -ENOSYS;
}

// No PCI bus on this platform.
extern "C" long sys_pciconfig_read(long, long, long, long, long, long, exception_frame*) {
    return -ENOSYS;
}
extern "C" long sys_pciconfig_write(long, long, long, long, long, long, exception_frame*) {
    return -ENOSYS;
}
extern "C" long sys_pciconfig_iobase(long, long, long, long, long, long, exception_frame*) {
    return -ENOSYS;
}
