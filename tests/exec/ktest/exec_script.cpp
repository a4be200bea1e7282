// The "#!" line: interpreter, one optional argument, and the arguments the interpreter gets.
#include "tests/exec/ktest/exec_fixture.h"
#include <tavek/errno.h>
#include <tavek/ktest.h>

namespace {

// load_script on a first line, with the script run as "script arg1"; the strings of the
// argument area from bp_pos up to (not including) the file name and the arguments, in out.
int run_script(const char* line, binprm& b, int already_script = 0) {
    binprm_init(b, "/test/script");
    char* name = const_cast<char*>("/test/script");
    char* args[] = {const_cast<char*>("script"), const_cast<char*>("arg1")};
    copy_strings_kernel(1, &name, &b);
    b.bp_exec = b.bp_pos;
    copy_strings_kernel(2, args, &b);
    b.bp_argc = 2;
    b.bp_is_script = already_script;
    strncpy(b.bp_buf, line, BINPRM_BUF_SIZE);
    return load_script(&b, nullptr);
}

// The n-th string from bp_pos.
const char* nth(const binprm& b, int n, char* out, u32 size) {
    u32 pos = b.bp_pos;
    for (;;) {
        u32 len = arg_string(b, pos, out, size);
        if (!len) return "?";
        if (n-- == 0) return out;
        pos += len;
    }
}

}  // namespace

KTEST(exec, script_line_gives_interpreter_one_argument_and_the_script) {
    struct {
        const char* line;
        const char* interpreter;
        const char* argument;  // null: none
    } cases[] = {
        {"#!/bin/interp -x  y \t\nrest", "/bin/interp", "-x  y"},
        {"#! \t/bin/interp\n", "/bin/interp", nullptr},
        {"#!/bin/interp", "/bin/interp", nullptr},
        {"#!/bin/interp  \t  \n", "/bin/interp", nullptr},
    };
    for (auto& c : cases) {
        binprm b;
        int result = run_script(c.line, b);
        // The interpreter does not exist: its open fails, after the arguments were set up.
        KT_EXPECT(result < 0 && result != -ENOEXEC);
        KT_EXPECT_EQ(b.bp_is_script, 1);
        char s[130];
        int n = 0;
        KT_EXPECT_STREQ(nth(b, n++, s, sizeof s), c.interpreter);
        if (c.argument) KT_EXPECT_STREQ(nth(b, n++, s, sizeof s), c.argument);
        KT_EXPECT_STREQ(nth(b, n++, s, sizeof s), "/test/script");
        KT_EXPECT_STREQ(nth(b, n++, s, sizeof s), "arg1");
        KT_EXPECT_EQ(b.bp_argc, n);
        binprm_free_pages(&b);
    }
}

KTEST(exec, script_line_is_cut_at_byte_127) {
    char line[200] = "#!/";
    memset(line + 3, 'a', 190);
    binprm b;
    run_script(line, b);
    char s[130];
    KT_EXPECT_EQ(strlen(nth(b, 0, s, sizeof s)), 125);
    binprm_free_pages(&b);
}

KTEST(exec, script_refusals) {
    const char* lines[] = {"#!", "#!   \t \n/bin/sh", "#/bin/sh", "\177ELF"};
    for (const char* line : lines) {
        binprm b;
        KT_EXPECT_EQ(run_script(line, b), -ENOEXEC);
        binprm_free_pages(&b);
    }
    // A script as the interpreter of a script.
    binprm b;
    KT_EXPECT_EQ(run_script("#!/bin/interp\n", b, 1), -ENOEXEC);
    KT_EXPECT_EQ(b.bp_argc, 2);
    binprm_free_pages(&b);
}
