// The init thread's set-up and its root words: the threads it starts, the root device
// names and the words of the command line that set the root road.
#include "tests/sched/ktest/sched_fixture.h"
#include <tavek/keventd.h>
#include <tavek/exit.h>
#include <tavek/interrupt.h>
#include "core/init/init_internal.h"
#include <tavek/init.h>
#include <tavek/string.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>

// Needs the initialisation list, which runs once.
KTEST_OWN_BOOT(init);

namespace {

task_struct* task_named(const char* name) {
    for_each_task(p)
        if (!strcmp(p->command_name, name)) return p;
    return nullptr;
}

}  // namespace

// Run on the boot task, as the init thread would: the set-up starts the softirq thread
// from the table and keventd before it, and leaves the reaper at the caller.
KTEST(init, basic_setup_starts_ksoftirqd_and_keventd) {
    init_basic_setup();
    KT_EXPECT(orphan_reaper == current);
    task_struct* softirq = task_named("ksoftirqd_CPU0");
    task_struct* events = task_named("keventd");
    KT_EXPECT(softirq != nullptr);
    KT_EXPECT(events != nullptr);
    KT_EXPECT(irq_stat[0].ksoftirqd_task == softirq);
    KT_EXPECT(keventd_task == events);
    KT_EXPECT_EQ(keventd_started, 1);
    if (events) {
        // Every signal blocked but SIGCHLD, whose action is "ignore".
        KT_EXPECT_EQ(events->blocked.sig[0], ~sigmask_bit(SIGCHLD));
        KT_EXPECT_EQ(events->signal_actions->action[SIGCHLD - 1].handler, 1ul);
    }
}

KTEST(init, root_device_names) {
    static const struct {
        const char* text;
        dev_t want;
    } cases[] = {
        {"/dev/hda1", 0x0301}, {"/dev/sdb", 0x0810},   {"0301", 0x0301},
        {"/dev/hdb", 0x0340},  {"/dev/ram0", 0x0100},  {"/dev/fd0", 0x0200},
        {"/dev/sdp15", 0x08ff}, {"/dev/ataraid/d15p2", 0x72f2}, {"/dev/mtdblock3", 0x1f03},
        // Digits that do not end the text leave the base alone.
        {"/dev/hda1x", 0x0300}, {"/dev/nosuch", 0},     {"/dev/nfs", 0x00ff},
        {"12345", 0x2345},
    };
    for (auto& c : cases) KT_EXPECT_EQ(root_name_to_dev(c.text), c.want);
}

KTEST(init, root_words_of_the_command_line) {
    char line[] = "root=/dev/hda3,foo ro rox rootfstype=ext2,minix rootflags=data load_ramdisk=5 "
                  "prompt_ramdisk=0 ramdisk_start=0x10 noinitrd";
    unsigned long flags = root_mount_flags;
    dev_t dev = ROOT_DEV;
    root_mount_flags = 0;
    command_line_parse(line);
    // The name stops at the comma; the number, not ending the text, is not added.
    KT_EXPECT_EQ(ROOT_DEV, 0x0300);
    KT_EXPECT_STREQ(root_device_name, "hda3");
    KT_EXPECT_EQ(root_mount_flags, MOUNT_READ_ONLY);
    KT_EXPECT_STREQ(root_fs_names, "ext2,minix");
    KT_EXPECT_STREQ(root_mount_data, "data");
    KT_EXPECT_EQ(ramdisk_load_mode, 1);
    KT_EXPECT_EQ(ramdisk_prompt, 0);
    KT_EXPECT_EQ(ramdisk_image_block, 16);
    KT_EXPECT_EQ(initrd_enabled, 0);
    // "rox" is not "ro": it goes to the first program.
    KT_EXPECT_STREQ(init_argv[1], "rox");
    char rw[] = "rw";
    command_line_parse(rw);
    KT_EXPECT_EQ(root_mount_flags, 0ul);
    root_mount_flags = flags;
    ROOT_DEV = dev;
}
