// The format registry and the search through it.
#include "tests/exec/ktest/exec_fixture.h"
#include <tavek/errno.h>
#include <tavek/ktest.h>

namespace {

struct fake_format {
    binfmt fmt;
    int result;
    int calls;
    bool consume;
};

fake_format fakes[3];

int fake_load(int n, binprm* bprm) {
    fakes[n].calls++;
    if (fakes[n].consume) bprm->bp_file = nullptr;
    return fakes[n].result;
}
int fake_load0(binprm* b, exception_frame*) { return fake_load(0, b); }
int fake_load1(binprm* b, exception_frame*) { return fake_load(1, b); }
int fake_load2(binprm* b, exception_frame*) { return fake_load(2, b); }

// The registry holds only the fakes (registered 0, 1, 2: tried 2, 1, 0) for one case.
struct fake_registry {
    binfmt* saved = formats;
    user_limit_scope limit{current->thread.address_limit};
    unsigned saved_did_exec = current->did_exec;
    fake_registry(int r0, int r1, int r2) {
        formats = nullptr;
        int results[3] = {r0, r1, r2};
        int (*loads[3])(binprm*, exception_frame*) = {fake_load0, fake_load1, fake_load2};
        for (int i = 0; i < 3; ++i) {
            fakes[i] = {};
            fakes[i].fmt.load_binary = loads[i];
            fakes[i].result = results[i];
            register_binfmt(&fakes[i].fmt);
        }
    }
    ~fake_registry() {
        for (auto& f : fakes) f.fmt.next = nullptr;
        formats = saved;
        current->did_exec = saved_did_exec;
    }
};

}  // namespace

KTEST(exec, boot_registers_elf_to_be_tried_before_script) {
    binfmt* saved = formats;
    formats = nullptr;
    KT_EXPECT_EQ(script_format_boot_init(), 0);
    KT_EXPECT_EQ(elf_format_boot_init(), 0);
    KT_EXPECT(formats == &elf_format);
    KT_EXPECT(elf_format.next == &script_format);
    unregister_binfmt(&elf_format);
    unregister_binfmt(&script_format);
    formats = saved;
    KT_EXPECT_EQ(elf_format.min_coredump, 4096);
    KT_EXPECT(script_format.core_dump == nullptr);
}

KTEST(exec, register_refuses_null_twice_and_linked) {
    binfmt* saved = formats;
    formats = nullptr;
    binfmt a = {}, b = {};
    KT_EXPECT_EQ(register_binfmt(nullptr), -EINVAL);
    KT_EXPECT_EQ(register_binfmt(&a), 0);
    KT_EXPECT_EQ(register_binfmt(&a), -EBUSY);
    KT_EXPECT_EQ(register_binfmt(&b), 0);
    KT_EXPECT(formats == &b && b.next == &a);
    binfmt c = {};
    c.next = &a;
    KT_EXPECT_EQ(register_binfmt(&c), -EBUSY);
    KT_EXPECT_EQ(unregister_binfmt(&c), -EINVAL);
    KT_EXPECT_EQ(unregister_binfmt(&a), 0);
    KT_EXPECT(formats == &b && b.next == nullptr && a.next == nullptr);
    KT_EXPECT_EQ(unregister_binfmt(&a), -EINVAL);
    KT_EXPECT_EQ(unregister_binfmt(&b), 0);
    KT_EXPECT(formats == nullptr);
    formats = saved;
}

KTEST(exec, search_tries_newest_first_and_passes_on_enoexec) {
    binprm b;
    binprm_init(b);
    buffer_file dummy("", 0);
    b.bp_file = &dummy.f;
    memcpy(b.bp_buf, "text", 4);
    fake_registry r(-ENOEXEC, -ENOEXEC, -ENOEXEC);
    KT_EXPECT_EQ(search_binary_handler(&b, nullptr), -ENOEXEC);
    // Printable first bytes: one pass only, no module request.
    KT_EXPECT(fakes[0].calls == 1 && fakes[1].calls == 1 && fakes[2].calls == 1);
    KT_EXPECT_EQ(current->thread.address_limit, 1);
}

KTEST(exec, search_makes_a_second_pass_for_unprintable_bytes) {
    binprm b;
    binprm_init(b);
    buffer_file dummy("", 0);
    b.bp_file = &dummy.f;
    memcpy(b.bp_buf, "\177ELF", 4);
    fake_registry r(-ENOEXEC, -ENOEXEC, -ENOEXEC);
    KT_EXPECT_EQ(search_binary_handler(&b, nullptr), -ENOEXEC);
    KT_EXPECT(fakes[0].calls == 2 && fakes[1].calls == 2 && fakes[2].calls == 2);
}

KTEST(exec, search_stops_at_other_errors_and_consumed_files) {
    binprm b;
    binprm_init(b);
    buffer_file dummy("", 0);
    b.bp_file = &dummy.f;
    {
        fake_registry r(0, -EACCES, -ENOEXEC);
        KT_EXPECT_EQ(search_binary_handler(&b, nullptr), -EACCES);
        KT_EXPECT(fakes[2].calls == 1 && fakes[1].calls == 1 && fakes[0].calls == 0);
    }
    {
        fake_registry r(0, -ENOEXEC, -ENOEXEC);
        fakes[2].consume = true;
        KT_EXPECT_EQ(search_binary_handler(&b, nullptr), -ENOEXEC);
        KT_EXPECT(fakes[1].calls == 0 && fakes[0].calls == 0);
    }
}

KTEST(exec, search_success_marks_the_task_and_returns_the_result) {
    binprm b;
    binprm_init(b);  // no file: nothing to release on success
    fake_registry r(-ENOEXEC, 7, -EACCES);
    formats = &fakes[1].fmt;  // start at the format that accepts
    current->did_exec = 0;
    KT_EXPECT_EQ(search_binary_handler(&b, nullptr), 7);
    KT_EXPECT_EQ(current->did_exec, 1);
    KT_EXPECT_EQ(fakes[0].calls, 0);
}

KTEST(exec, search_with_no_formats_is_enoent) {
    binprm b;
    binprm_init(b);
    binfmt* saved = formats;
    user_limit_scope limit{current->thread.address_limit};
    formats = nullptr;
    KT_EXPECT_EQ(search_binary_handler(&b, nullptr), -ENOENT);
    formats = saved;
}
