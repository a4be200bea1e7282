// The module list's texts (/proc/modules, /proc/ksyms), use references, the inter-module
// registry and the helpers that must not start anything.
#include <tavek/ktest.h>
#include <tavek/module.h>
#include <tavek/kmod.h>
#include <tavek/keventd.h>
#include <tavek/errno.h>
#include <tavek/kernel.h>
#include <tavek/seq_file.h>
#include <tavek/string.h>
#include <tavek/vmalloc.h>
#include <asm/page.h>
#include <asm/system.h>

namespace {

int refuse_unload() { return 0; }

const module_symbol fake_syms[] = {{0x1234, "fake_value"}};

// Records put in front of the kernel's for one test, taken off again by the destructor.
struct fake_modules {
    loaded_module used = {}, user = {}, dead = {}, fresh = {};
    module_dep_link link = {};
    loaded_module* saved = loaded_modules;

    fake_modules() {
        used = {.record_size = 96, .name = "used", .size = 4096, .use_count = 2,
                .flags = MODULE_RUNNING | MODULE_AUTOCLEAN | MODULE_USED_ONCE,
                .symbol_count = 1, .syms = fake_syms};
        user = {.record_size = 96, .name = "a_name_of_twenty_one", .size = 123456,
                .flags = MODULE_RUNNING, .can_unload = refuse_unload};
        dead = {.record_size = 96, .name = "dead", .size = 8192, .flags = MODULE_DELETED};
        fresh = {.record_size = 96, .name = "fresh", .size = 200,
                 .flags = MODULE_INITIALIZING | MODULE_USED_ONCE};
        link = {&used, &user, nullptr};
        used.referrers = &link;
        irq_save_guard masked;
        fresh.next = &dead;
        dead.next = &user;
        user.next = &used;
        used.next = loaded_modules;
        loaded_modules = &fresh;
    }
    ~fake_modules() {
        irq_save_guard masked;
        loaded_modules = saved;
    }
};

// Drives the /proc/ksyms iterator over a page, as a read of the file would.
int ksyms_text(char* page, u32 size, loff_t from, int records) {
    seq_file m = {};
    m.buf = page;
    m.size = size;
    loff_t pos = from;
    void* v = ksyms_op.start(&m, &pos);
    for (int n = 0; v && !IS_ERR(v) && n < records; ++n) {
        ksyms_op.show(&m, v);
        v = ksyms_op.next(&m, v, &pos);
    }
    ksyms_op.stop(&m, v);
    page[m.count] = 0;
    return int(m.count);
}

}  // namespace

KTEST(modules, proc_modules_text) {
    fake_modules f;
    char page[4096];
    int n = module_list_text(page);
    KT_EXPECT_EQ(n, int(strlen(page)));
    KT_EXPECT_STREQ(page,
                    "fresh                    200 (initializing)\n"
                    "dead                    8192 (deleted)\n"
                    "a_name_of_twenty_one  123456  -1 (unused)\n"
                    "used                    4096   2 (autoclean) [a_name_of_twenty_one]\n");
}

KTEST(modules, proc_ksyms_text) {
    char page[512];
    // The kernel's own symbols carry no module name.
    ksyms_text(page, sizeof page, 0, 1);
    char want[128];
    snprintf(want, sizeof want, "%08lx %s\n", (unsigned long)kernel_image_module.syms[0].value,
             kernel_image_module.syms[0].name);
    KT_EXPECT_STREQ(page, want);
    KT_EXPECT(kernel_image_module.symbol_count > 100);
    // Past the last symbol there is nothing.
    KT_EXPECT_EQ(ksyms_text(page, sizeof page, loff_t(kernel_image_module.symbol_count), 1), 0);

    fake_modules f;
    // Position 0 falls on the first record with symbols; the one that cannot be queried
    // shows nothing, the running one its symbols with its name.
    ksyms_text(page, sizeof page, 0, 2);
    snprintf(want, sizeof want, "00001234 fake_value\t[used]\n%08lx %s\n",
             (unsigned long)kernel_image_module.syms[0].value, kernel_image_module.syms[0].name);
    KT_EXPECT_STREQ(page, want);
    f.used.flags |= MODULE_DELETED;
    ksyms_text(page, sizeof page, 0, 1);
    KT_EXPECT_STREQ(page, "");
}

KTEST(modules, use_references_and_registry) {
    loaded_module owner = {.record_size = 96, .name = "owner", .flags = MODULE_RUNNING};
    KT_EXPECT_EQ(try_inc_mod_count(nullptr), 1);
    KT_EXPECT_EQ(try_inc_mod_count(&owner), 1);
    KT_EXPECT_EQ(owner.use_count, 1);
    KT_EXPECT_EQ(owner.flags, MODULE_RUNNING | MODULE_VISITED | MODULE_USED_ONCE);

    static int data = 7;
    inter_module_register("ktest-im", &owner, &data);
    KT_EXPECT(inter_module_get("ktest-im") == &data);
    KT_EXPECT_EQ(owner.use_count, 2);
    inter_module_put("ktest-im");
    KT_EXPECT_EQ(owner.use_count, 1);
    // A module on its way out gives nothing and keeps its count.
    owner.flags |= MODULE_DELETED;
    KT_EXPECT(inter_module_get("ktest-im") == nullptr);
    KT_EXPECT_EQ(try_inc_mod_count(&owner), 0);
    KT_EXPECT_EQ(owner.use_count, 1);
    inter_module_unregister("ktest-im");
    KT_EXPECT(inter_module_get("ktest-im") == nullptr);
    // Nothing can load it before the first process: the second lookup finds nothing either.
    KT_EXPECT(inter_module_get_request("ktest-im", "ktest-module") == nullptr);
}

KTEST(modules, helpers_that_start_nothing) {
    KT_EXPECT_EQ(request_module("char-major-99"), -EPERM);
    char* argv[] = {nullptr};
    KT_EXPECT_EQ(call_usermodehelper("", argv, argv), 0);
    KT_EXPECT(task_queue_empty(&keventd_queue));
    KT_EXPECT_STREQ(module_loader_path, "/sbin/modprobe");
}

namespace {
bool on_list(const loaded_module* target) {
    for (const loaded_module* m = loaded_modules; m; m = m->next)
        if (m == target) return true;
    return false;
}
}  // namespace

// One nameless delete frees a reapable user and then the module it used: the target, visited
// but just freed of its last referrer, gets no extra pass.
KTEST(modules, reaping_frees_a_user_then_its_target) {
    constexpr unsigned long reapable = MODULE_RUNNING | MODULE_AUTOCLEAN | MODULE_USED_ONCE;
    auto* target = static_cast<loaded_module*>(vmalloc(PAGE_SIZE));
    auto* user = static_cast<loaded_module*>(vmalloc(PAGE_SIZE));
    KT_EXPECT(target && user);
    if (!target || !user) return;
    auto* link = reinterpret_cast<module_dep_link*>(user + 1);
    *target = {.record_size = 96, .name = "target", .size = PAGE_SIZE,
               .flags = reapable | MODULE_VISITED};
    *user = {.record_size = 96, .name = "user", .size = PAGE_SIZE, .flags = reapable,
             .dep_count = 1, .deps = link};
    *link = {target, user, nullptr};
    target->referrers = link;
    {
        irq_save_guard masked;
        target->next = loaded_modules;
        user->next = target;
        loaded_modules = user;
    }
    KT_EXPECT_EQ(sys_delete_module(nullptr), 0);
    KT_EXPECT(!on_list(user) && !on_list(target));
    KT_EXPECT(loaded_modules == &kernel_image_module);
}
