// Loop transfer types from outside the driver: what a device keeps of a type that is
// unregistered or whose set-up failed.
#include <tavek/ktest.h>
#include <tavek/block_dev.h>
#include <tavek/errno.h>
#include <tavek/initcalls.h>
#include <tavek/inode.h>
#include <tavek/loop.h>
#include <tavek/string.h>
#include "drivers/block/loop_internal.h"

namespace {

int released = 0;
int type_transfer(loop_device*, int, char*, char*, int, int) { return 0; }
int type_ioctl(loop_device*, int, unsigned long) { return 77; }
int type_release(loop_device*) {
    released++;
    return 0;
}
int refusing_init(loop_device*, const loop_status*) { return -ENOMEM; }

loop_transfer module_type = {.number = 5, .transfer = type_transfer, .init = refusing_init,
                             .release = type_release, .ioctl = type_ioctl, .lock = nullptr, .unlock = nullptr};

// The last minor, as a bound device of type 5 (no backing: nothing here does I/O on it).
loop_device* as_type_5() {
    loop_device* lo = &loop_devices[max_loop - 1];
    lo->transfer_type = 5;
    lo->transfer = type_transfer;
    lo->transfer_ioctl = type_ioctl;
    return lo;
}

void unbind(loop_device* lo) {
    lo->state = LO_UNBOUND;
    lo->transfer_type = 0;
    lo->transfer = nullptr;
    lo->transfer_ioctl = nullptr;
}

}  // namespace

KTEST(loop_transfers, unregistered_type_leaves_no_ioctl_behind) {
    // Ktests run before the drivers' set-up.
    if (!loop_devices) loop_init();
    if (!loop_devices) { KT_EXPECT(loop_devices != nullptr); return; }
    KT_EXPECT_EQ(loop_register_transfer(&module_type), 0);
    KT_EXPECT_EQ(loop_register_transfer(&module_type), -EINVAL);
    loop_device* lo = as_type_5();
    released = 0;
    KT_EXPECT_EQ(loop_unregister_transfer(5), 0);
    KT_EXPECT_EQ(released, 1);
    KT_EXPECT_EQ(lo->transfer_type, 0);
    KT_EXPECT(lo->transfer == nullptr);
    // The type's module may be gone: its ioctl must not be reachable through the device.
    KT_EXPECT(lo->transfer_ioctl == nullptr);
    KT_EXPECT_EQ(loop_unregister_transfer(20), -EINVAL);
    unbind(lo);
}

KTEST(loop_transfers, failed_type_setup_keeps_no_released_transfer) {
    KT_EXPECT_EQ(loop_register_transfer(&module_type), 0);
    loop_device* lo = as_type_5();
    lo->state = LO_BOUND;
    inode node;
    memset(&node, 0, sizeof node);
    node.i_rdev = dev_t(LOOP_MAJOR << 8 | lo->number);
    loop_status info;
    memset(&info, 0, sizeof info);
    info.transfer_type = 5;
    released = 0;
    const block_device_operations* ops = get_blkdev_ops(LOOP_MAJOR);
    if (!ops || !ops->ioctl) { KT_EXPECT(ops && ops->ioctl); return; }
    KT_EXPECT_EQ(ops->ioctl(&node, nullptr, LOOP_SET_INFO, reinterpret_cast<unsigned long>(&info)), -ENOMEM);
    KT_EXPECT_EQ(released, 1);
    KT_EXPECT_EQ(lo->transfer_type, 0);
    // The released type's transfer and ioctl would otherwise still run on the device.
    KT_EXPECT(lo->transfer == nullptr);
    KT_EXPECT_EQ(ops->ioctl(&node, nullptr, 0x4C42, 0), -EINVAL);
    unbind(lo);
    KT_EXPECT_EQ(loop_unregister_transfer(5), 0);
}
