// A Hydra whose set-up runs out of memory part way, with the shared "ports" line run after
// each failure as another board's interrupt would run it: nothing of the failed set-up may
// be left on the line to run against a device without its private record, or a freed one.
#include <tavek/ktest.h>
#include <tavek/etherdevice.h>
#include <tavek/errno.h>
#include <tavek/failalloc.h>
#include <tavek/initcalls.h>
#include <tavek/irq.h>
#include <tavek/string.h>
#include <tavek/zorro.h>
#include <amiga/amigaints.h>

KTEST_OWN_BOOT(ether_probe);

namespace {

int hydra_handlers() {
    int n = 0;
    for (irq_action* a = irq_desc[IRQ_AMIGA_PORTS].action; a; a = a->next) n += strcmp(a->name, "Hydra Ethernet") == 0;
    return n;
}

}  // namespace

KTEST(ether_probe, hydra_set_up_without_memory_leaves_nothing_on_the_line) {
    if (!zorro_res[0].parent) zorro_probe();
    skb_boot_init();
    netdev_boot_init();
    // The n-th allocation of the probe fails, for n from 1 until the set-up gets through.
    int result = -ENOMEM, failures = 0;
    for (int n = 1; n <= 16 && result; ++n) {
        char word[24] = "start ";
        word[6] = char('0' + n / 10);
        word[7] = char('0' + n % 10);
        strcpy(word + 8, ",slab,once");
        failalloc_control(word, unsigned(strlen(word)));
        result = hydra_boot_probe();
        failalloc_control("stop", 4);
        if (result) {
            failures++;
            // Without the board's address range the board is passed over; without the line's
            // record the set-up fails with -EAGAIN.
            KT_EXPECT(result == -ENOMEM || result == -ENODEV || result == -EAGAIN);
            KT_EXPECT_EQ(hydra_handlers(), 0);
            KT_EXPECT(__dev_get_by_name("eth0") == nullptr);
        }
        amiga_do_irq_list(IRQ_AMIGA_PORTS, nullptr);
    }
    // The range, the device record, the private record and the line's record each failed
    // once before the set-up got through.
    KT_EXPECT(failures >= 4);
    KT_EXPECT_EQ(result, 0);
    KT_EXPECT_EQ(hydra_handlers(), 1);
    KT_EXPECT(__dev_get_by_name("eth0") != nullptr);
}
