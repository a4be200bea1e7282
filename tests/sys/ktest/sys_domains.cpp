// Execution domains and the personality call, the DMA-channel registry, sysinfo, the taint
// text and the capability calls.
#include <tavek/dma.h>
#include <tavek/kmod.h>
#include "sys_fixture.h"
#include <tavek/personality.h>
#include <tavek/sysinfo.h>
#include <tavek/capability.h>
#include <tavek/fork.h>
#include <tavek/timer.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/user.h>
#include <tavek/fs_struct.h>
#include <tavek/exit.h>

namespace {
// The records are user-space words here: the kernel sees them only through its copy routines.
long capget(u32* header, u32* data) {
    // Header word 0 is the version and word 1 the pid. The data words are the effective, permitted
    // and inheritable sets, in that order.
    return sys_capget(reinterpret_cast<cap_header*>(header), reinterpret_cast<cap_data*>(data));
}
long capset(u32* header, const u32* data) {
    return sys_capset(reinterpret_cast<cap_header*>(header), reinterpret_cast<const cap_data*>(data));
}

void no_handler(int, exception_frame*) {}
// Claims personalities 5 to 9. The block has a single next link, so a test that registers it has
// to unregister it again, or the next registration would answer -EBUSY.
exec_domain other = {"Other", no_handler, 5, 9, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr};

// The caller's file-system context is shared, so that a change of domain makes it private.
struct personality_guard {
    // These initialisers run before the constructor body, so fs keeps the caller's real context
    // and not &shared.
    unsigned long personality = current->personality;
    exec_domain* domain = current->exec_domain;
    fs_struct* fs = current->fs;
    // The count of 2 makes the context look as if another task used it too, which is what forces a
    // private copy. The umask 022 is what that copy has to carry over.
    fs_struct shared = {2, 022, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    personality_guard() { current->fs = &shared; }
    ~personality_guard() {
        // A private copy made during the test belongs to this task and is released here. The
        // shared record lives inside the guard and must not be put.
        if (current->fs != &shared) fs_struct_put(current->fs);
        current->fs = fs;
        current->personality = personality;
        current->exec_domain = domain;
    }
};
}

KTEST(sys, exec_domain_registry_and_lookup) {
    KT_EXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
    KT_EXPECT_EQ(register_exec_domain(&default_exec_domain), -EBUSY);
    KT_EXPECT_EQ(unregister_exec_domain(&other), -EINVAL);
    KT_EXPECT(exec_domain_lookup(7) == &default_exec_domain);
    KT_EXPECT_EQ(register_exec_domain(&other), 0);
    KT_EXPECT_EQ(register_exec_domain(&other), -EBUSY);
    // The low byte alone picks the domain: 0x0107 has low byte 7, which lies in 5 to 9.
    KT_EXPECT(exec_domain_lookup(0x0107) == &other);
    KT_EXPECT(exec_domain_lookup(0) == &default_exec_domain);
    char page[256];
    int n = exec_domain_list_text(page);
    KT_EXPECT(n > 0);
    KT_EXPECT_STREQ(page, "5-9\tOther           \t[kernel]\n0-0\tTavek           \t[kernel]\n");
    KT_EXPECT_EQ(unregister_exec_domain(&other), 0);
    // Unregistering clears the link, which leaves the block ready to be registered by the next
    // test.
    KT_EXPECT(other.next == nullptr);
    KT_EXPECT(exec_domain_lookup(7) == &default_exec_domain);
}

KTEST(sys, personality_call) {
    personality_guard p;
    current->personality = 0;
    current->exec_domain = &default_exec_domain;
    // All ones is a query: it returns the current value and stores nothing.
    KT_EXPECT_EQ(sys_personality(~0ul), 0);
    KT_EXPECT_EQ(current->personality, 0u);
    // No domain claims 0x42: the default one serves it, and the value is kept.
    KT_EXPECT_EQ(sys_personality(0x0042), 0);
    KT_EXPECT_EQ(current->personality, 0x42u);
    KT_EXPECT(current->exec_domain == &default_exec_domain);
    KT_EXPECT_EQ(sys_personality(~0ul), 0x42);
    register_exec_domain(&other);
    // The answer is the previous value, 0x42, while the new value 6 falls in 5 to 9 and switches
    // the domain.
    KT_EXPECT_EQ(sys_personality(0x0006), 0x42);
    KT_EXPECT(current->exec_domain == &other);
    // The switch left the task with its own copy, count 1 and the same umask, and took its
    // reference off the shared one: 2 becomes 1.
    KT_EXPECT(current->fs != &p.shared && current->fs->count == 1 && current->fs->umask == 022);
    KT_EXPECT_EQ(p.shared.count, 1);
    // Going back to 0 also moves the task off the other domain before that is unregistered below.
    KT_EXPECT_EQ(sys_personality(0), 6);
    KT_EXPECT(current->exec_domain == &default_exec_domain);
    unregister_exec_domain(&other);
}

KTEST(sys, dma_channels) {
    char page[128];
    // Channel 4 is taken from the start. The return value is the length of the text: 4 characters
    // of prefix, 7 of name and the newline.
    KT_EXPECT_EQ(dma_list_text(page), 12);
    KT_EXPECT_STREQ(page, " 4: cascade\n");
    KT_EXPECT_EQ(request_dma(4, "x"), -EBUSY);
    KT_EXPECT_EQ(request_dma(8, "x"), -EINVAL);
    KT_EXPECT_EQ(request_dma(1, "floppy"), 0);
    KT_EXPECT_EQ(request_dma(1, "again"), -EBUSY);
    dma_list_text(page);
    // The list goes by channel number, not by the order of the requests.
    KT_EXPECT_STREQ(page, " 1: floppy\n 4: cascade\n");
    free_dma(1);
    dma_list_text(page);
    KT_EXPECT_STREQ(page, " 4: cascade\n");
}

KTEST(sys, sysinfo_figures) {
    credentials_guard g;
    sysinfo info;
    // The fill pattern makes a field the call forgets to write show up, such as pad, which must
    // come back as 0.
    memset(&info, 0xee, sizeof info);
    KT_EXPECT_EQ(sys_sysinfo(&info), 0);
    KT_EXPECT(info.uptime >= 0 && (unsigned long)info.uptime <= jiffies / HZ);
    // One task is left out of the figure, and the cast cuts the expected value to the field's 16
    // bits.
    KT_EXPECT_EQ(info.procs, u16(task_count - 1));
    // 63 MB of RAM fits 32 bits in bytes, so the unit is one byte.
    KT_EXPECT_EQ(info.mem_unit, 1u);
    KT_EXPECT(info.totalram > 32u << 20 && info.totalram < 128u << 20);
    KT_EXPECT(info.freeram > 0 && info.freeram <= info.totalram);
    KT_EXPECT_EQ(info.pad, 0);
    // The guard set the limit to 0, under which kernel buffers pass as user pointers. With 1 a
    // kernel address is refused.
    current->thread.address_limit = 1;
    KT_EXPECT_EQ(sys_sysinfo(reinterpret_cast<sysinfo*>(0xc0000000)), -EFAULT);
}

KTEST(sys, sysinfo_keeps_its_unit_when_bytes_would_overflow) {
    // RAM and swap are judged by their sum. 0x80000 + 0x80000 pages of 4096 bytes make 2^32 bytes,
    // one more than 32 bits hold, so the figures stay in pages; 0xfffff pages still fit and are
    // turned into bytes.
    struct {
        u32 ram, swap, unit;
        u32 ram_after, unit_after;
    } cases[] = {
        {16256, 1024, 4096, 16256u << 12, 1},
        {0x80000, 0x80000, 4096, 0x80000, 4096},    // 4 GB in pages: no room in bytes
        {0x80000, 0x7ffff, 4096, 0x80000000, 1},    // one page less still fits
        {0xffff0000, 0x20000, 1, 0xffff0000, 1},    // the sum itself overflows
        {0x1000, 0, 1, 0x1000, 1},
    };
    for (auto& c : cases) {
        sysinfo info = {};
        info.totalram = info.freeram = c.ram;
        info.totalswap = c.swap;
        info.mem_unit = c.unit;
        sysinfo_scale_units(&info);
        KT_EXPECT_EQ(info.totalram, c.ram_after);
        KT_EXPECT_EQ(info.freeram, c.ram_after);
        KT_EXPECT_EQ(info.mem_unit, c.unit_after);
    }
}

KTEST(sys, per_user_records_are_shared_and_released) {
    uid_cache_boot_init();
    user_struct* a = user_struct_get(4242);
    user_struct* b = user_struct_get(4242);
    KT_EXPECT(a && a == b);
    if (!a) return;
    KT_EXPECT_EQ(a->count, 2);
    KT_EXPECT_EQ(a->uid, 4242u);
    // 4242 is 0x1092, so this uid is 0x1192, or 4498. The local name hides the exec_domain called
    // other above.
    user_struct* other = user_struct_get(4242 ^ 0x100);  // a different uid in another chain
    KT_EXPECT(other && other != a);
    user_struct_put(b);
    KT_EXPECT_EQ(a->count, 1);
    user_struct_put(a);
    user_struct_put(other);
    // Both references to the old record are gone, so the same uid gets a fresh record with count 1
    // and no processes.
    user_struct* again = user_struct_get(4242);
    KT_EXPECT(again && again->count == 1 && again->processes == 0);
    user_struct_put(again);
    user_struct_put(nullptr);
    user_struct* root = user_struct_get(0);
    // Uid 0 is answered with the root_user object itself; the put below gives the reference back.
    KT_EXPECT(root == &root_user);
    user_struct_put(root);
}

KTEST(sys, taint_text) {
    int saved = module_load_status;
    // Bit 0 picks the first letter, P when set and G when clear. Bit 1 picks the second, F or a
    // blank. With neither set the text is a different one.
    struct {
        int status;
        const char* text;
    } cases[] = {{0, "Not tainted"}, {1, "Tainted: P "}, {2, "Tainted: GF"}, {3, "Tainted: PF"}};
    for (auto& c : cases) {
        module_load_status = c.status;
        KT_EXPECT_STREQ(tainted_text(), c.text);
    }
    module_load_status = saved;
}

KTEST(sys, capget_and_capset) {
    credentials_guard g;
    u32 header[2] = {0, 0};
    u32 data[3] = {};
    KT_EXPECT_EQ(capget(header, data), -EINVAL);
    // The refused call still writes the kernel's version into the header, which makes the header
    // valid for the calls below.
    KT_EXPECT_EQ(header[0], 0x19980330u);
    current->caps_effective = 0x3, current->caps_permitted = 0x7, current->caps_inheritable = 0;
    KT_EXPECT_EQ(capget(header, data), 0);
    KT_EXPECT(data[0] == 0x3 && data[1] == 0x7 && data[2] == 0);
    u32 more[3] = {0x1, 0xf, 0};  // permitted gains a bit nobody has
    KT_EXPECT_EQ(capset(header, more), -EPERM);
    // Giving up rights needs no capability: 0x5 lies within the old permitted 0x7, the effective
    // 0x1 within 0x5, and the inheritable 0x4 was permitted before.
    u32 fewer[3] = {0x1, 0x5, 0x4};
    KT_EXPECT_EQ(capset(header, fewer), 0);
    KT_EXPECT(current->caps_effective == 0x1 && current->caps_permitted == 0x5 &&
              current->caps_inheritable == 0x4);
    // Permitted 0x1 lies within the present 0x5, but effective 0x2 is not within that new
    // permitted set.
    u32 effective_outside[3] = {0x2, 0x1, 0};
    KT_EXPECT_EQ(capset(header, effective_outside), -EPERM);
    header[1] = 12345;  // another task needs CAP_SETPCAP
    KT_EXPECT_EQ(capset(header, fewer), -EPERM);
    header[1] = u32(-1);
    KT_EXPECT_EQ(capget(header, data), -EINVAL);
}
