// System names, the reboot call's checks and the notifier chains.
#include "sys_fixture.h"
#include <tavek/utsname.h>
#include <tavek/notifier.h>
#include <tavek/reboot.h>
#include <tavek/capability.h>
#include <tavek/errno.h>
#include <tavek/signal.h>
#include <tavek/signal_act.h>
#include <asm/uaccess.h>
#include "tests/vm/ktest/mmap_fixture.h"

namespace {
// Whole fields are saved, not strings, because a test below also writes the last byte of a field.
struct name_guard {
    char node[UTS_FIELD_LENGTH], domain[UTS_FIELD_LENGTH];
    name_guard() {
        memcpy(node, system_utsname.nodename, sizeof node);
        memcpy(domain, system_utsname.domainname, sizeof domain);
    }
    ~name_guard() {
        memcpy(system_utsname.nodename, node, sizeof node);
        memcpy(system_utsname.domainname, domain, sizeof domain);
    }
};
}

KTEST(sys, uname_reports_the_six_names) {
    credentials_guard g;
    utsname u;
    // The fill makes the memcmp below prove that every byte of the record was copied, including
    // those after each name's end.
    memset(&u, 'x', sizeof u);
    KT_EXPECT_EQ(sys_newuname(&u), 0);
    KT_EXPECT_STREQ(u.sysname, "Tavek");
    KT_EXPECT_STREQ(u.release, "2.4.20-ruze");
    KT_EXPECT_STREQ(u.machine, "ppc");
    KT_EXPECT(!memcmp(&u, &system_utsname, sizeof u));
    current->thread.address_limit = 1;
    // 256 bytes remain below 0x80000000 from here, while six fields of 65 bytes take 390, so the
    // record runs across that boundary.
    KT_EXPECT_EQ(sys_newuname(reinterpret_cast<utsname*>(0x7fffff00)), -EFAULT);
}

KTEST(sys, sethostname_length_and_capability) {
    credentials_guard g;
    name_guard n;
    char text[70];
    memset(text, 'h', sizeof text);
    KT_EXPECT_EQ(sys_sethostname(text, 65), -EINVAL);
    // Read as signed this length is -1, so it must be refused as well and not slip under the upper
    // bound.
    KT_EXPECT_EQ(sys_sethostname(text, ~0ul), -EINVAL);
    // A stray byte in the last place shows that the call writes the terminator itself: 64
    // characters fill 0 to 63 and the zero goes to 64.
    system_utsname.nodename[64] = 'z';
    KT_EXPECT_EQ(sys_sethostname(text, 64), 0);
    KT_EXPECT_EQ(system_utsname.nodename[63], 'h');
    KT_EXPECT_EQ(system_utsname.nodename[64], 0);
    // The length decides, not the terminator: 2 characters of lan give la.
    KT_EXPECT_EQ(sys_setdomainname("lan", 2), 0);
    KT_EXPECT_STREQ(system_utsname.domainname, "la");
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_setdomainname(reinterpret_cast<const char*>(0xc0000000), 3), -EFAULT);
    current->caps_effective = ~(1ul << CAP_SYS_ADMIN);
    KT_EXPECT_EQ(sys_sethostname("a", 1), -EPERM);
    KT_EXPECT_EQ(sys_setdomainname("a", 1), -EPERM);
}

// A name whose copy faulted part-way was left half written.
KTEST(sys, sethostname_that_faults_part_way_keeps_the_old_name) {
    credentials_guard g;
    name_guard n;
    map_fixture m;
    MAP_FIXTURE_READY(m);
    constexpr unsigned long base = 0x40000000;
    KT_EXPECT_EQ(m.mmap(base, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), long(base));
    // The text takes the last three bytes of the only page mapped here, so a copy of 8 bytes gets
    // three and then faults.
    char* tail = reinterpret_cast<char*>(base + PAGE_SIZE - 3);
    KT_EXPECT_EQ(user_write_block(tail, "new", 3), 0);
    // The old names come from kernel strings, so they are set while the limit is still 0. The
    // limit goes to 1 only for the calls on the user buffer.
    KT_EXPECT_EQ(sys_sethostname("before", 6), 0);
    KT_EXPECT_EQ(sys_setdomainname("before", 6), 0);
    scoped_value<decltype(current->thread.address_limit)> user(current->thread.address_limit, 1);
    KT_EXPECT_EQ(sys_sethostname(tail, 8), -EFAULT);
    KT_EXPECT_EQ(sys_setdomainname(tail, 8), -EFAULT);
    KT_EXPECT_STREQ(system_utsname.nodename, "before");
    KT_EXPECT_STREQ(system_utsname.domainname, "before");
    // Exactly three bytes fit on the page, so the same address now works.
    KT_EXPECT_EQ(sys_sethostname(tail, 3), 0);
    KT_EXPECT_STREQ(system_utsname.nodename, "new");
}

KTEST(sys, reboot_refuses_without_capability_or_magic) {
    credentials_guard g;
    int saved = cad_reboot_enabled;
    // The second word has more than one accepted value: the two decimal numbers used below pass as
    // well.
    constexpr u32 magic1 = 0xfee1dead, magic2 = 672274793;
    // Each of these three calls spoils one argument: the second magic word, the first, and then
    // the command.
    KT_EXPECT_EQ(sys_reboot(magic1, 0x12345678, 0x01234567, nullptr), -EINVAL);
    KT_EXPECT_EQ(sys_reboot(0xfee1deae, magic2, 0x01234567, nullptr), -EINVAL);
    KT_EXPECT_EQ(sys_reboot(magic1, magic2, 0x55555555, nullptr), -EINVAL);
    // Command 0 turns restart by the key off and 0x89ABCDEF turns it on. Both return, so they can
    // be tried without stopping the machine.
    KT_EXPECT_EQ(sys_reboot(magic1, 85072278, 0, nullptr), 0);
    KT_EXPECT_EQ(cad_reboot_enabled, 0);
    KT_EXPECT_EQ(sys_reboot(magic1, 369367448, 0x89ABCDEF, nullptr), 0);
    KT_EXPECT_EQ(cad_reboot_enabled, 1);
    current->caps_effective = ~(1ul << CAP_SYS_BOOT);
    KT_EXPECT_EQ(sys_reboot(magic1, magic2, 0, nullptr), -EPERM);
    KT_EXPECT_EQ(sys_reboot(magic1, magic2, 0x01234567, nullptr), -EPERM);
    // The refused command 0 must have left the flag on.
    KT_EXPECT_EQ(cad_reboot_enabled, 1);
    cad_reboot_enabled = saved;
}

KTEST(sys, ctrl_alt_del_signals_cad_pid_when_restart_is_off) {
    int saved_enabled = cad_reboot_enabled, saved_pid = cad_pid;
    static signal_act default_actions;
    ghost_task target(7201);
    if (!target.t) {
        KT_EXPECT(false);
        return;
    }
    // The ghost's record was zeroed, so it has no action table until this one, with all entries
    // zero, is hung on.
    target.t->signal_actions = &default_actions;
    // This has to be 0 before the key action, which would otherwise go for a restart.
    cad_reboot_enabled = 0;
    cad_pid = 7201;
    cad_key_action();
    KT_EXPECT(target.t->pending.signal.sig[0] & sigmask_bit(SIGINT));
    KT_EXPECT(target.t->signal_pending);
    // The ghost never runs to take its signal, so what is pending is dropped before the record
    // goes away.
    flush_signals(target.t);
    cad_reboot_enabled = saved_enabled;
    cad_pid = saved_pid;
}

KTEST(sys, empty_slots_answer_enosys) { KT_EXPECT_EQ(sys_ni_syscall(0, 0, 0, 0, 0, 0, nullptr), -ENOSYS); }

namespace {
int call_log[8];
int call_count;
int note(notifier_block* n, unsigned long event, void* data) {
    // An entry is priority * 100 + event, so priority 20 and event 2 give 2002. The bound keeps a
    // runaway walk inside the log.
    if (call_count < 8) call_log[call_count++] = n->priority * 100 + int(event);
    // data, when given, points to the priority whose block is to stop the walk; with null every
    // block answers NOTIFY_OK.
    return data ? *static_cast<int*>(data) == n->priority ? NOTIFY_STOP_MASK | 1 : NOTIFY_OK
                : NOTIFY_OK;
}
// The second block of priority 10 is told apart by its event offset.
int note_second(notifier_block* n, unsigned long event, void* data) {
    return note(n, event + 50, data);
}
}

KTEST(sys, notifier_chain_order_and_stop) {
    notifier_block* chain = nullptr;
    notifier_block low = {note, nullptr, 1}, ten = {note, nullptr, 10},
                   ten_again = {note_second, nullptr, 10}, high = {note, nullptr, 20};
    // An empty chain calls nothing and answers 0.
    KT_EXPECT_EQ(notifier_call_chain(&chain, 3, nullptr), 0);
    notifier_chain_register(&chain, &ten);
    notifier_chain_register(&chain, &low);
    notifier_chain_register(&chain, &ten_again);
    notifier_chain_register(&chain, &high);
    call_count = 0;
    KT_EXPECT_EQ(notifier_call_chain(&chain, 2, nullptr), NOTIFY_OK);
    KT_EXPECT_EQ(call_count, 4);
    // Higher priority runs first whatever the order of registration, and equal priorities run in
    // the order they were registered: 1002 comes before 1052.
    KT_EXPECT(call_log[0] == 2002 && call_log[1] == 1002 && call_log[2] == 1052 &&
              call_log[3] == 102);

    // A block answering with the stop bit ends the walk; its answer is the result.
    int stop_at = 10;
    call_count = 0;
    KT_EXPECT_EQ(notifier_call_chain(&chain, 1, &stop_at), NOTIFY_STOP_MASK | 1);
    // Priority 20 does not match and goes on, the first block of priority 10 stops, and the other
    // two are never called.
    KT_EXPECT_EQ(call_count, 2);

    KT_EXPECT_EQ(notifier_chain_unregister(&chain, &ten), 0);
    KT_EXPECT_EQ(notifier_chain_unregister(&chain, &ten), -ENOENT);
    call_count = 0;
    notifier_call_chain(&chain, 0, nullptr);
    // With one block gone, the second call is the remaining one of priority 10: 10 * 100 + 50 + 0
    // is 1050.
    KT_EXPECT(call_count == 3 && call_log[1] == 1050);
}
