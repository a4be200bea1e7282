// Opens of the floppy that wait for the controller while another open finds the drive gone.
// The suite runs before the drivers start, so it starts the floppy driver itself; drive 0
// holds a disk (the run's "-fd0"), so that a look at the drive that finds no change is one
// turn at the controller.
#include <tavek/ktest.h>
#include <tavek/amiflop.h>
#include <tavek/block_dev.h>
#include <tavek/errno.h>
#include <tavek/file_table.h>
#include <tavek/inode.h>
#include <tavek/string.h>
#include "tests/block/ktest/block_fixture.h"
#include "tests/sched/ktest/sched_fixture.h"
#include "drivers/block/amiflop_internal.h"

// Starts a driver and needs a disk in drive 0: not part of the run of every suite.
KTEST_OWN_BOOT(amiflop_open);

namespace {

constexpr unsigned floppy_major = 2;

test_gate first_turn, second_turn;
volatile int holder_turns = 0;

// Holds the controller twice: the opener's look at its drive comes between the two turns,
// its read of the protect line after the second.
int hold_controller(void*) {
    amiflop_claim(0);
    holder_turns = 1;
    test_gate_pass(&first_turn);
    amiflop_release();
    amiflop_claim(0);
    holder_turns = 2;
    test_gate_pass(&second_turn);
    amiflop_release();
    return 0;
}

inode node;
file opened;
volatile int open_result = 1;

int open_for_writing(void*) {
    open_result = get_blkdev_ops(floppy_major)->open(&node, &opened);
    return 0;
}

// The first look after start-up counts as a change, and so does every look until the head
// steps with the disk in: both happen here, with the controller free.
int settle_drive(void*) {
    int result = get_blkdev_ops(floppy_major)->open(&node, &opened);
    if (result) return result;
    get_blkdev_ops(floppy_major)->release(&node, &opened);
    amiflop_claim(0);
    result = amiflop_motor_on(0) && amiflop_recalibrate(0) ? 0 : -EIO;
    amiflop_motor_off_later(0);
    amiflop_release();
    return result;
}

// What another open does when the drive no longer identifies.
void drive_found_gone(amiflop_unit& u) {
    u.type = &amiflop_drive_types[3];
    u.layout = nullptr;
    u.blocks = 0;
}

bool driver_started() {
    static int started = 0;
    if (!started) {
        block_test::request_cache_ready();
        started = amiflop_init() == 0 ? 1 : -1;
    }
    return started > 0;
}

}  // namespace

KTEST(amiflop_open, open_for_writing_fails_when_the_drive_went_during_its_wait) {
    KT_EXPECT(driver_started());
    if (!driver_started()) return;
    amiflop_unit& u = amiflop_units[0];
    const amiflop_drive_type* present = u.type;
    KT_EXPECT(present != &amiflop_drive_types[3]);
    if (present == &amiflop_drive_types[3]) return;
    memset(&node, 0, sizeof node);
    memset(&opened, 0, sizeof opened);
    node.i_rdev = dev_t(floppy_major << 8);
    opened.f_mode = FMODE_READ | FMODE_WRITE;
    const block_device_operations* ops = get_blkdev_ops(floppy_major);
    KT_EXPECT(test_thread_start(0, settle_drive, nullptr) != nullptr);
    test_threads_reap(kt, 1, 1000);
    KT_EXPECT_EQ(test_thread_result(0), 0);

    static const struct {
        bool gone;
        int result;
    } cases[] = {{false, 0}, {true, -ENODEV}};
    for (auto& c : cases) {
        test_gate_init(&first_turn);
        test_gate_init(&second_turn);
        holder_turns = 0;
        open_result = 1;
        KT_EXPECT(test_thread_start(0, hold_controller, nullptr) != nullptr);
        KT_EXPECT(test_run_until([] { return holder_turns == 1; }));
        task_struct* opener = test_thread_start(1, open_for_writing, nullptr);
        KT_EXPECT(opener != nullptr);
        KT_EXPECT(test_run_until([opener] { return opener->state != TASK_RUNNING; }));
        test_gate_open(&first_turn);
        KT_EXPECT(test_run_until([] { return holder_turns == 2; }));
        KT_EXPECT_EQ(open_result, 1);  // still waiting for the controller
        if (c.gone) drive_found_gone(u);
        test_gate_open(&second_turn);
        test_threads_reap(kt, 2);
        KT_EXPECT_EQ(open_result, c.result);
        if (open_result == 0) {
            KT_EXPECT(u.blocks > 0);
            ops->release(&node, &opened);
        }
        u.type = present;
    }
}

namespace {

inode other_node;
file other_opened;
volatile int other_result = 1;

int open_other_layout_for_writing(void*) {
    other_result = get_blkdev_ops(floppy_major)->open(&other_node, &other_opened);
    return 0;
}

}  // namespace

// Two layouts of one drive are never open at once; two opens that both waited for the
// controller must not both get through.
KTEST(amiflop_open, opens_of_both_layouts_that_waited_together_do_not_both_succeed) {
    KT_EXPECT(driver_started());
    if (!driver_started()) return;
    amiflop_unit& u = amiflop_units[0];
    KT_EXPECT(u.type != &amiflop_drive_types[3]);
    if (u.type == &amiflop_drive_types[3]) return;
    memset(&node, 0, sizeof node);
    memset(&opened, 0, sizeof opened);
    memset(&other_node, 0, sizeof other_node);
    memset(&other_opened, 0, sizeof other_opened);
    node.i_rdev = dev_t(floppy_major << 8);
    other_node.i_rdev = dev_t(floppy_major << 8 | 4);
    opened.f_mode = other_opened.f_mode = FMODE_READ | FMODE_WRITE;
    const block_device_operations* ops = get_blkdev_ops(floppy_major);
    KT_EXPECT(test_thread_start(0, settle_drive, nullptr) != nullptr);
    test_threads_reap(kt, 1, 1000);
    KT_EXPECT_EQ(test_thread_result(0), 0);

    test_gate_init(&first_turn);
    test_gate_init(&second_turn);
    holder_turns = 0;
    open_result = 1;
    other_result = 1;
    KT_EXPECT(test_thread_start(0, hold_controller, nullptr) != nullptr);
    KT_EXPECT(test_run_until([] { return holder_turns == 1; }));
    task_struct* one = test_thread_start(1, open_for_writing, nullptr);
    task_struct* two = test_thread_start(2, open_other_layout_for_writing, nullptr);
    KT_EXPECT(one != nullptr && two != nullptr);
    KT_EXPECT(test_run_until([one, two] { return one->state != TASK_RUNNING && two->state != TASK_RUNNING; }));
    KT_EXPECT(open_result == 1 && other_result == 1);  // both passed the first look and wait
    test_gate_open(&first_turn);
    test_gate_open(&second_turn);
    test_threads_reap(kt, 3);
    KT_EXPECT((open_result == 0) != (other_result == 0));
    KT_EXPECT(open_result == -EBUSY || other_result == -EBUSY);
    if (open_result == 0) ops->release(&node, &opened);
    if (other_result == 0) ops->release(&other_node, &other_opened);
}
