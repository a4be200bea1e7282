// The bus-mouse layer: movement and buttons that mouse drivers report, kept until a reader
// takes them as three-byte packets from the mouse's misc device.
#include <tavek/busmouse.h>
#include <tavek/errno.h>
#include <tavek/fasync.h>
#include <tavek/dcache.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/kernel.h>
#include <tavek/miscdevice.h>
#include <tavek/module.h>
#include <tavek/poll.h>
#include <tavek/random.h>
#include <tavek/sched.h>
#include <tavek/signal.h>
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/time.h>
#include <tavek/tty.h>
#include <tavek/wait.h>
#include <tavek/export.h>
#include <asm/semaphore.h>
#include <asm/system.h>
#include <asm/uaccess.h>

namespace {

struct busmouse_data {
    misc_device miscdev;
    busmouse* ops;
    u32 lock;
    wait_queue_head wait;
    fasync_struct* fasyncptr;
    unsigned active;
    s8 buttons;
    u8 ready;
    int dxpos;
    int dypos;
};

busmouse_data* busmouse_table[NR_MICE];
constinit semaphore mouse_sem = SEMAPHORE_INIT(mouse_sem, 1);

int clamp(int v, int limit) { return v < -limit ? -limit : v > limit ? limit : v; }

busmouse_data* private_of(file* f) { return static_cast<busmouse_data*>(f->f_private); }

int busmouse_dev_fasync(int fd, file* f, int on) {
    int r = fasync_helper(fd, f, on, &private_of(f)->fasyncptr);
    return r < 0 ? r : 0;
}

int busmouse_dev_open(inode* i, file* f) {
    unsigned mousedev = dev_minor(u16(i->i_rdev));
    if (mousedev >= NR_MICE) return -EINVAL;
    semaphore_guard held(&mouse_sem);
    busmouse_data* mse = busmouse_table[mousedev];
    int r = -ENODEV;
    if (!mse || !mse->ops) goto out;
    // Every open holds the module; only the first starts the driver, which the last
    // release stops.
    if (mse->ops->owner && !try_inc_mod_count(mse->ops->owner)) goto out;
    r = 0;
    if (mse->active == 0 && mse->ops->open) {
        r = mse->ops->open(i, f);
        if (r) {
            if (mse->ops->owner) module_ref_drop(mse->ops->owner);
            goto out;
        }
    }
    f->f_private = mse;
    if (mse->active++ == 0) {
        irq_save_guard masked;
        mse->ready = 0;
        mse->dxpos = 0;
        mse->dypos = 0;
        mse->buttons = s8(mse->ops->init_button_state);
    }
out:
    return r;
}

int busmouse_dev_release(inode* i, file* f) {
    busmouse_data* mse = private_of(f);
    busmouse_dev_fasync(-1, f, 0);
    semaphore_guard held(&mouse_sem);
    int r = 0;
    if (--mse->active == 0) {
        if (mse->ops->release) r = mse->ops->release(i, f);
        mse->ready = 0;
    }
    if (mse->ops->owner) module_ref_drop(mse->ops->owner);
    return r;
}

ssize_t busmouse_dev_write(file*, const char*, size_t, loff_t*) { return -EINVAL; }

ssize_t busmouse_dev_read(file* f, char* buffer, size_t count, loff_t*) {
    busmouse_data* mse = private_of(f);
    if (count < 3) return -EINVAL;
    int dx, dy, buttons;
    {
        irq_save_guard masked;
        if (!mse->ready) {
            if (f->f_flags & O_NONBLOCK) return -EAGAIN;
            wait_queue_entry wait;
            init_waitqueue_entry(&wait, current);
            add_wait_queue(&mse->wait, &wait);
            for (;;) {
                set_current_state(TASK_INTERRUPTIBLE);
                if (mse->ready || current->signal_pending) break;
                irq_save_guard::unmasked open;
                schedule();
            }
            set_current_state(TASK_RUNNING);
            remove_wait_queue(&mse->wait, &wait);
            if (!mse->ready) return -ERESTARTSYS;
        }
        dx = clamp(mse->dxpos, 127);
        dy = clamp(mse->dypos, 127);
        buttons = mse->buttons;
        mse->dxpos -= dx;
        mse->dypos -= dy;
        mse->ready = mse->dxpos || mse->dypos;
    }
    u8 packet[3] = {u8(0x80 | buttons), u8(s8(dx)), u8(s8(dy))};
    if (user_write_block(buffer, packet, 3)) return -EFAULT;
    if (count > 3 && user_zero_block(buffer + 3, count - 3)) return -EFAULT;
    f->f_dentry->d_inode->i_atime = xtime.tv_sec;
    return ssize_t(count);
}

unsigned busmouse_dev_poll(file* f, poll_wait_table* wait) {
    busmouse_data* mse = private_of(f);
    poll_wait(f, &mse->wait, wait);
    return mse->ready ? 0x41 : 0;
}

constexpr file_operations busmouse_fops = {
    .read = busmouse_dev_read,
    .write = busmouse_dev_write,
    .poll = busmouse_dev_poll,
    .open = busmouse_dev_open,
    .release = busmouse_dev_release,
    .fasync = busmouse_dev_fasync,
};

}

extern "C" {

void busmouse_add_movementbuttons(int mousedev, int dx, int dy, int buttons) {
    if (mousedev < 0 || mousedev >= NR_MICE) return;
    busmouse_data* mse = busmouse_table[mousedev];
    if (!mse) return;
    bool changed = false;
    {
        irq_save_guard masked;
        changed = dx || dy || mse->buttons != s8(buttons);
        if (changed) {
            add_mouse_randomness(u32((buttons << 16) + (dy << 8) + dx));
            mse->buttons = s8(buttons);
            mse->dxpos = clamp(mse->dxpos + dx, 2048);
            mse->dypos = clamp(mse->dypos + dy, 2048);
            mse->ready = 1;
        }
    }
    if (!changed) return;
    wake_up(&mse->wait);
    kill_fasync(&mse->fasyncptr, SIGIO, POLL_IN);
}

void busmouse_add_movement(int mousedev, int dx, int dy) {
    if (mousedev < 0 || mousedev >= NR_MICE || !busmouse_table[mousedev]) return;
    busmouse_add_movementbuttons(mousedev, dx, dy, busmouse_table[mousedev]->buttons);
}

void busmouse_add_buttons(int mousedev, int clear, int eor) {
    if (mousedev < 0 || mousedev >= NR_MICE || !busmouse_table[mousedev]) return;
    busmouse_data* mse = busmouse_table[mousedev];
    busmouse_add_movementbuttons(mousedev, 0, 0, (mse->buttons & ~clear) ^ eor);
}

int register_busmouse(busmouse* ops) {
    int msedev = ops->minor;
    if (msedev < 0 || msedev >= NR_MICE) {
        printk("<3>busmouse: trying to allocate mouse on minor %d\n", ops->minor);
        return -EINVAL;
    }
    auto* mse = static_cast<busmouse_data*>(kmalloc(sizeof(busmouse_data), gfp_kernel));
    if (!mse) return -ENOMEM;
    semaphore_guard held(&mouse_sem);
    if (busmouse_table[msedev]) {
        kfree(mse);
        return -EBUSY;
    }
    memset(mse, 0, sizeof *mse);
    mse->miscdev.minor = ops->minor;
    mse->miscdev.name = ops->name;
    mse->miscdev.fops = &busmouse_fops;
    mse->ops = ops;
    init_waitqueue_head(&mse->wait);
    busmouse_table[msedev] = mse;
    int r = misc_register(&mse->miscdev);
    if (r) {
        // A mouse whose device cannot be reached is not kept.
        busmouse_table[msedev] = nullptr;
        kfree(mse);
    }
    return r ? r : msedev;
}

int unregister_busmouse(int mousedev) {
    if (mousedev < 0) return 0;
    if (mousedev >= NR_MICE) {
        printk("<3>busmouse: trying to free mouse on mousedev %d\n", mousedev);
        return -EINVAL;
    }
    semaphore_guard held(&mouse_sem);
    busmouse_data* mse = busmouse_table[mousedev];
    int r;
    if (!mse) {
        printk("<4>busmouse: trying to free free mouse on mousedev %d\n", mousedev);
        r = -EINVAL;
    } else if (mse->active) {
        printk("<3>busmouse: trying to free active mouse on mousedev %d\n", mousedev);
        r = -EINVAL;
    } else {
        r = misc_deregister(&mse->miscdev);
        kfree(mse);
        busmouse_table[mousedev] = nullptr;
    }
    return r;
}

}

EXPORT_SYMBOL(register_busmouse);
EXPORT_SYMBOL(unregister_busmouse);
EXPORT_SYMBOL(busmouse_add_movementbuttons);
EXPORT_SYMBOL(busmouse_add_movement);
EXPORT_SYMBOL(busmouse_add_buttons);
