// The sysctl tree: the text handlers with the parsing rules, the sysctl call's walk,
// strategies and permission test, and registration of a table of one's own.
#include <tavek/kmod.h>
#include "sys_fixture.h"
#include <tavek/swap.h>
#include <tavek/sysctl.h>
#include <tavek/utsname.h>
#include <tavek/capability.h>
#include <tavek/console.h>
#include <tavek/reboot.h>
#include <tavek/errno.h>
#include <tavek/sem.h>
#include <tavek/user.h>


namespace {

// Stands in for an open file: only the position is looked at.
struct fake_file {
    alignas(8) char bytes[64] = {};
    file* f() { return reinterpret_cast<file*>(bytes); }
    long long& position() { return sysctl_file_position(f()); }
};

struct text_result {
    int rc;
    size_t length;
    long long position;
};

text_result text_write(sysctl_text_handler h, sysctl_entry* e, const char* input) {
    fake_file ff;
    size_t length = strlen(input);
    int rc = h(e, 1, ff.f(), const_cast<char*>(input), &length);
    return {rc, length, ff.position()};
}

text_result text_read(sysctl_text_handler h, sysctl_entry* e, char* out, size_t room,
                      long long position = 0) {
    fake_file ff;
    ff.position() = position;
    size_t length = room;
    memset(out, 0, room);
    int rc = h(e, 0, ff.f(), out, &length);
    return {rc, length, ff.position()};
}

long sysctl_call(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval = nullptr,
                 size_t newlen = 0) {
    sysctl_arguments a = {name, nlen, oldval, oldlenp, newval, newlen, {}};
    return sys_sysctl(&a);
}

}  // namespace

KTEST(sys, integer_vector_text_parsing) {
    credentials_guard g;
    int pair[2];
    sysctl_entry e = {1, "pair", pair, 8, 0644, nullptr, proc_dointvec, nullptr, nullptr,
                      nullptr, nullptr};
    struct {
        const char* input;
        int rc;
        int first, second;
        size_t consumed;
    } cases[] = {
        {"5 7", 0, 5, 7, 3},
        {"5x", -EINVAL, 1, 2, 0},
        {"5", 0, 5, 2, 1},
        {"-3 4\n", 0, -3, 4, 5},
        {"0x10", 0, 16, 2, 4},
        {"010 -0x2", 0, 8, -2, 8},
        {" \n\t ", -EINVAL, 1, 2, 0},
        {"9 8 7", 0, 9, 8, 4},  // a third number has no element: it stays unread
        {"4 y", 0, 4, 2, 2},    // stops at the text that is no number
    };
    for (auto& c : cases) {
        pair[0] = 1, pair[1] = 2;
        text_result r = text_write(proc_dointvec, &e, c.input);
        KT_EXPECT_EQ(r.rc, c.rc);
        KT_EXPECT_EQ(pair[0], c.first);
        KT_EXPECT_EQ(pair[1], c.second);
        if (c.rc == 0) {
            KT_EXPECT_EQ(r.length, c.consumed);
            KT_EXPECT_EQ(r.position, (long long)c.consumed);
        }
    }
}

KTEST(sys, printk_entry_reads_as_one_line_once) {
    credentials_guard g;
    int saved[4];
    memcpy(saved, printk_levels, sizeof saved);
    printk_levels[0] = 7, printk_levels[1] = 4, printk_levels[2] = 1, printk_levels[3] = 7;
    sysctl_entry* kernel = sysctl_root_table[0].child;
    sysctl_entry* e = kernel;
    while (e->number && e->number != 23) ++e;
    char out[32];
    text_result r = text_read(e->text_handler, e, out, sizeof out);
    KT_EXPECT_EQ(r.rc, 0);
    KT_EXPECT_STREQ(out, "7\t4\t1\t7\n");
    KT_EXPECT_EQ(r.length, 8u);
    KT_EXPECT_EQ(r.position, 8);
    r = text_read(e->text_handler, e, out, sizeof out, r.position);
    KT_EXPECT(r.rc == 0 && r.length == 0);
    // A short buffer cuts the text and leaves no room for the newline.
    r = text_read(e->text_handler, e, out, 5);
    KT_EXPECT_EQ(r.length, 5u);
    KT_EXPECT(!memcmp(out, "7\t4\t1", 5));
    memcpy(printk_levels, saved, sizeof saved);
}

KTEST(sys, bounded_entries_skip_values_outside) {
    credentials_guard g;
    int saved = overflowuid;
    sysctl_entry* e = sysctl_root_table[0].child;
    while (e->number && e->number != 46) ++e;
    KT_EXPECT_EQ(text_write(e->text_handler, e, "70000").rc, 0);
    KT_EXPECT_EQ(overflowuid, saved);
    KT_EXPECT_EQ(text_write(e->text_handler, e, "1234").rc, 0);
    KT_EXPECT_EQ(overflowuid, 1234);

    int name[] = {CTL_KERN, 46};
    int value = 70000;
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, sizeof value), -EINVAL);
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, 3), -EINVAL);
    value = 4321;
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, sizeof value), 0);
    KT_EXPECT_EQ(overflowuid, 4321);
    overflowuid = saved;
}

KTEST(sys, string_entries_by_text_and_by_call) {
    credentials_guard g;
    char saved[256];
    memcpy(saved, module_loader_path, sizeof saved);
    sysctl_entry* e = sysctl_root_table[0].child;
    while (e->number && e->number != 28) ++e;
    char long_text[301];
    memset(long_text, 'm', 300);
    long_text[300] = 0;
    text_result r = text_write(e->text_handler, e, long_text);
    KT_EXPECT(r.rc == 0 && r.position == 300);
    KT_EXPECT_EQ(strlen(module_loader_path), 255u);
    KT_EXPECT_EQ(text_write(e->text_handler, e, "/bin/loader\nrest").rc, 0);
    KT_EXPECT_STREQ(module_loader_path, "/bin/loader");
    char out[32];
    r = text_read(e->text_handler, e, out, sizeof out);
    KT_EXPECT_STREQ(out, "/bin/loader\n");

    // The call: the text with its NUL where it fits, its length without.
    int name[] = {CTL_KERN, 28};
    char buffer[8];
    size_t length = sizeof buffer;
    KT_EXPECT_EQ(sysctl_call(name, 2, buffer, &length), 0);
    KT_EXPECT_EQ(length, 8u);
    KT_EXPECT(!memcmp(buffer, "/bin/loa", 8));
    length = 20;
    char roomy[20];
    KT_EXPECT_EQ(sysctl_call(name, 2, roomy, &length), 0);
    KT_EXPECT(length == 11 && roomy[11] == 0);
    char fresh[256];
    memset(fresh, 'q', sizeof fresh);
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, fresh, sizeof fresh), 0);
    KT_EXPECT_EQ(strlen(module_loader_path), 255u);
    memcpy(module_loader_path, saved, sizeof saved);
}

KTEST(sys, sysctl_call_walk_errors_and_permissions) {
    credentials_guard g;
    int name[10] = {CTL_KERN, 54};
    int value = 0;
    size_t length = sizeof value;
    KT_EXPECT_EQ(sysctl_call(name, 10, &value, &length), -ENOTDIR);
    KT_EXPECT_EQ(sysctl_call(name, 0, &value, &length), -ENOTDIR);
    KT_EXPECT_EQ(sysctl_call(name, 2, &value, nullptr), -EFAULT);
    KT_EXPECT_EQ(sysctl_call(name, 1, &value, &length), -ENOTDIR);  // ends at a directory
    int missing[] = {CTL_KERN, 999};
    KT_EXPECT_EQ(sysctl_call(missing, 2, &value, &length), -ENOTDIR);

    KT_EXPECT_EQ(sysctl_call(name, 2, &value, &length), 0);
    KT_EXPECT_EQ(value, cad_pid);
    KT_EXPECT_EQ(length, 4u);

    // cad_pid is 0600: no other user reads it; a group-0 member is judged by the group bits.
    credentials_guard::become(500, 500, 500);
    current->egid = 100;
    current->group_count = 0;
    KT_EXPECT_EQ(sysctl_call(name, 2, &value, &length), -EPERM);
    int hostname[] = {CTL_KERN, 7};
    char host[70];
    length = sizeof host;
    KT_EXPECT_EQ(sysctl_call(hostname, 2, host, &length), 0);
    KT_EXPECT_EQ(sysctl_call(hostname, 2, nullptr, nullptr, host, 3), -EPERM);
    KT_EXPECT_EQ(sysctl_permission(&sysctl_root_table[0], 1), 0);
    sysctl_entry group_only = {1, nullptr, nullptr, 0, 0060, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr};
    KT_EXPECT_EQ(sysctl_permission(&group_only, 4), -EACCES);
    current->egid = 0;
    KT_EXPECT_EQ(sysctl_permission(&group_only, 6), 0);
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_sysctl(reinterpret_cast<void*>(0xc0000000)), -EFAULT);
}

KTEST(sys, cap_bound_only_loses_bits_outside_the_first_process) {
    credentials_guard g;
    unsigned long saved = cap_bset;
    sysctl_entry* e = sysctl_root_table[0].child;
    while (e->number && e->number != 14) ++e;
    cap_bset = 0xf0;
    KT_EXPECT_EQ(text_write(e->text_handler, e, "255").rc, 0);
    KT_EXPECT_EQ(cap_bset, 0xf0u);
    KT_EXPECT_EQ(text_write(e->text_handler, e, "48").rc, 0);
    KT_EXPECT_EQ(cap_bset, 0x30u);
    KT_EXPECT_EQ(text_write(e->text_handler, e, "0").rc, 0);
    KT_EXPECT_EQ(cap_bset, 0u);
    current->caps_effective &= ~(1ul << CAP_SYS_MODULE);
    char out[16];
    KT_EXPECT_EQ(text_read(e->text_handler, e, out, sizeof out).rc, -EPERM);
    KT_EXPECT_EQ(text_write(e->text_handler, e, "0").rc, -EPERM);
    cap_bset = saved;
}

namespace {
int seconds_value = 1000;            // in ticks
unsigned long ms_values[2] = {100, 200};  // in ticks
unsigned long low[2] = {0, 10}, high[2] = {500, 500};
sysctl_entry own_leaves[] = {
    {1, "ticks", &seconds_value, 4, 0644, nullptr, proc_dointvec_jiffies, sysctl_jiffies,
     nullptr, nullptr, nullptr},
    {2, "ms", ms_values, 8, 0644, nullptr, proc_doulongvec_ms_jiffies_minmax, nullptr, nullptr,
     low, high},
    {}};
sysctl_entry own_dir[] = {{77, "ktest", nullptr, 0, 0555, own_leaves, nullptr, nullptr,
                           nullptr, nullptr, nullptr},
                          {}};
}

KTEST(sys, registered_table_is_walked_until_unregistered) {
    credentials_guard g;
    int name[] = {77, 1};
    int value = 0;
    size_t length = sizeof value;
    KT_EXPECT_EQ(sysctl_call(name, 2, &value, &length), -ENOTDIR);
    sysctl_table_header* header = register_sysctl_table(own_dir, 0);
    KT_EXPECT(header != nullptr);
    if (!header) return;
    KT_EXPECT_EQ(sysctl_call(name, 2, &value, &length), 0);
    KT_EXPECT_EQ(value, 10);  // seconds
    length = 3;
    KT_EXPECT_EQ(sysctl_call(name, 2, &value, &length), -EINVAL);
    value = 7;
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, 4), 0);
    KT_EXPECT_EQ(seconds_value, 700);
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, 2), -EINVAL);

    // Text: seconds for the tick value, milliseconds for the tick vector with bounds.
    char out[32];
    text_read(proc_dointvec_jiffies, &own_leaves[0], out, sizeof out);
    KT_EXPECT_STREQ(out, "7\n");
    KT_EXPECT_EQ(text_write(proc_doulongvec_ms_jiffies_minmax, &own_leaves[1], "3000 -5").rc, 0);
    KT_EXPECT(ms_values[0] == 300 && ms_values[1] == 200);
    KT_EXPECT_EQ(text_write(proc_doulongvec_ms_jiffies_minmax, &own_leaves[1], "6000 400").rc, 0);
    KT_EXPECT(ms_values[0] == 300 && ms_values[1] == 40);
    text_read(proc_doulongvec_ms_jiffies_minmax, &own_leaves[1], out, sizeof out);
    KT_EXPECT_STREQ(out, "3000\t400\n");

    unregister_sysctl_table(header);
    KT_EXPECT_EQ(sysctl_call(name, 2, &value, &length), -ENOTDIR);
}

// The "sem" limits took any value, and a raised one let a set's size wrap.
KTEST(sys, sem_limits_stay_within_what_a_set_can_hold) {
    credentials_guard g;
    int saved[4];
    memcpy(saved, sem_ctls, sizeof saved);
    sysctl_entry* e = sysctl_root_table[0].child;
    while (e->number && e->number != 43) ++e;
    int name[] = {CTL_KERN, 43};
    struct {
        int values[4];
    } refused[] = {
        {{0x20000000, 32000, 32, 128}},
        {{250, 0x7fffffff, 32, 128}},
        {{250, 32000, 0x2aaaaaab, 128}},
        {{250, 32000, 32, IPCMNI + 1}},
        {{-1, 32000, 32, 128}},
    };
    for (auto& r : refused) {
        KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, r.values, sizeof r.values), -EINVAL);
        KT_EXPECT(!memcmp(sem_ctls, saved, sizeof saved));
    }
    // Text: a value outside is skipped, the others are taken.
    KT_EXPECT_EQ(text_write(e->text_handler, e, "536870912 1000 16 64").rc, 0);
    KT_EXPECT_EQ(sem_ctls[SEM_LIMIT_PER_SET], saved[SEM_LIMIT_PER_SET]);
    KT_EXPECT_EQ(sem_ctls[SEM_LIMIT_TOTAL], 1000);
    KT_EXPECT_EQ(sem_ctls[SEM_LIMIT_OPS], 16);
    int top[4] = {sem_ctls_max[0], sem_ctls_max[1], sem_ctls_max[2], sem_ctls_max[3]};
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, top, sizeof top), 0);
    KT_EXPECT(!memcmp(sem_ctls, top, sizeof top));
    memcpy(sem_ctls, saved, sizeof saved);
}

KTEST(sys, page_cluster_sysctl_refuses_shifts_past_the_word) {
    credentials_guard guard;
    int saved = page_cluster;
    int name[] = {CTL_VM, 10};
    int value = 40;
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, sizeof value), -EINVAL);
    KT_EXPECT_EQ(page_cluster, saved);
    value = 4;
    KT_EXPECT_EQ(sysctl_call(name, 2, nullptr, nullptr, &value, sizeof value), 0);
    KT_EXPECT_EQ(page_cluster, 4);
    page_cluster = saved;
}
