// The socket ioctls every family answers alike: the owner that gets the sock's signals and
// the time stamp of the last packet read.
#include <tavek/sock.h>
#include <tavek/capability.h>
#include <tavek/sched.h>
#include <tavek/errno.h>
#include <asm/uaccess.h>

extern "C" int sock_owner_stamp_ioctl(sock* sk, unsigned cmd, void* user) {
    switch (cmd) {
    case 0x8901:
    case 0x8902: {
        int pid;
        if (user_read_value(pid, static_cast<int*>(user))) return -EFAULT;
        if (current->pid != pid && current->process_group != -pid && !capable(CAP_NET_ADMIN))
            return -EPERM;
        sk->sig_owner = pid;
        return 0;
    }
    case 0x8903:
    case 0x8904:
        return user_write_value(int(sk->sig_owner), static_cast<int*>(user)) ? -EFAULT : 0;
    case 0x8906:
        if (!sk->last_stamp[0]) return -ENOENT;
        return user_write_block(user, sk->last_stamp, sizeof sk->last_stamp) ? -EFAULT : 0;
    }
    return -ENOIOCTLCMD;
}
