// The argument area: strings copied downwards across pages, its limits, the first argument
// dropped, and the pages turned into the new stack with the tables above them.
#include "tests/exec/ktest/exec_fixture.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include "fs/exec/binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <asm/cputable.h>
#include <asm/uaccess.h>

namespace {

char* kstr(const char* s) { return const_cast<char*>(s); }

}  // namespace

// The two strings take 4 and 3 bytes with their NULs, so the position drops by 7 from 0x1fffc to
// 0x1fff5. "abc" starts there and "de" follows at +4, ending just below the four spare bytes at
// the top of the area.
KTEST(exec, copy_strings_stores_last_string_highest) {
    binprm b;
    binprm_init(b);
    char* v[] = {kstr("abc"), kstr("de")};
    KT_EXPECT_EQ(copy_strings_kernel(2, v, &b), 0);
    KT_EXPECT_EQ(b.bp_pos, 0x1fffc - 7);
    char s[8];
    KT_EXPECT_EQ(arg_string(b, b.bp_pos, s, 8), 4);
    KT_EXPECT_STREQ(s, "abc");
    KT_EXPECT_EQ(arg_string(b, b.bp_pos + 4, s, 8), 3);
    KT_EXPECT_STREQ(s, "de");
    // Only the last page was needed, and the rest of it is zero.
    KT_EXPECT(b.bp_pages[31] && !b.bp_pages[30]);
    KT_EXPECT_EQ(arg_byte(b, b.bp_pos - 1), 0);
    KT_EXPECT_EQ(arg_byte(b, 0x1fffc), 0);
    binprm_free_pages(&b);
}

KTEST(exec, copy_strings_across_a_page_end_and_at_the_limits) {
    binprm b;
    binprm_init(b);
    // bp_pos is the end of the free space, so the nine bytes fill 4090 to 4098: "abcdef" ends page
    // 0 and "gh" with its NUL begins page 1. The bytes checked on either side must still be zero.
    b.bp_pos = 4096 + 3;
    char* v[] = {kstr("abcdefgh")};
    KT_EXPECT_EQ(copy_strings_kernel(1, v, &b), 0);
    KT_EXPECT_EQ(b.bp_pos, 4090);
    char s[16];
    KT_EXPECT_EQ(arg_string(b, 4090, s, 16), 9);
    KT_EXPECT_STREQ(s, "abcdefgh");
    KT_EXPECT_EQ(arg_byte(b, 0), 0);
    KT_EXPECT_EQ(arg_byte(b, 4089), 0);
    KT_EXPECT_EQ(arg_byte(b, 4096 + 5), 0);
    binprm_free_pages(&b);

    struct {
        u32 pos;
        const char* text;
        int result;
        u32 pos_after;
    } cases[] = {
        {7, "abcdef", 0, 0},      // fits exactly, NUL included
        {6, "abcdef", -E2BIG, 6}, // one byte short
        {0, "", -E2BIG, 0},       // even an empty string needs its NUL
    };
    // Each round starts from a cleared binprm, since the page pointers freed in the round before
    // must not be used again. A refused string leaves bp_pos where it was.
    for (auto& c : cases) {
        binprm_init(b);
        b.bp_pos = c.pos;
        char* w[] = {kstr(c.text)};
        KT_EXPECT_EQ(copy_strings_kernel(1, w, &b), c.result);
        KT_EXPECT_EQ(b.bp_pos, c.pos_after);
        binprm_free_pages(&b);
    }
}

KTEST(exec, copy_strings_faults_on_bad_user_vectors) {
    map_fixture m;
    if (!m.ok()) {
        KT_EXPECT(m.ok());
        return;
    }
    // One page holds both the pointer vector, at its start, and the text, at offset 0x800. The
    // second pointer leads 4 MiB past the page, so a count of 1 succeeds and a count of 2 must
    // fault on the same vector.
    long base = m.mmap(0x20000000, 4096, PROT_READ | PROT_WRITE);
    KT_EXPECT_EQ(base, 0x20000000);
    user_limit_scope limit(1);
    auto** vec = reinterpret_cast<char**>(0x20000000);
    KT_EXPECT_EQ(user_write_value(reinterpret_cast<char*>(0x20000800), vec), 0);
    KT_EXPECT_EQ(user_write_block(reinterpret_cast<char*>(0x20000800), "ok", 3), 0);
    KT_EXPECT_EQ(user_write_value(reinterpret_cast<char*>(0x20400000), vec + 1), 0);  // unmapped
    binprm b;
    binprm_init(b);
    KT_EXPECT_EQ(copy_strings(1, vec, &b), 0);
    KT_EXPECT_EQ(b.bp_pos, 0x1fffc - 3);
    binprm_free_pages(&b);
    binprm_init(b);
    KT_EXPECT_EQ(copy_strings(2, vec, &b), -EFAULT);
    // A failed copy may already have taken pages, so the area is freed here just as after a
    // success.
    binprm_free_pages(&b);
    // A vector outside user space is refused without being read.
    char* kernel_vector[] = {kstr("x")};
    binprm_init(b);
    KT_EXPECT_EQ(copy_strings(1, kernel_vector, &b), -EFAULT);
    binprm_free_pages(&b);
}

KTEST(exec, remove_arg_zero_skips_one_string) {
    binprm b;
    binprm_init(b);
    b.bp_pos = 4096 + 2;  // "first" straddles the page end
    char* v[] = {kstr("first"), kstr("second")};
    KT_EXPECT_EQ(copy_strings_kernel(2, v, &b), 0);
    b.bp_argc = 2;
    // The strings take 6 + 7 bytes below 4098, so pos is 4085; dropping "first" with its NUL moves
    // bp_pos to 4091, where "second" starts.
    u32 pos = b.bp_pos;
    remove_arg_zero(&b);
    KT_EXPECT_EQ(b.bp_pos, pos + 6);
    KT_EXPECT_EQ(b.bp_argc, 1);
    char s[8];
    arg_string(b, b.bp_pos, s, 8);
    KT_EXPECT_STREQ(s, "second");
    // With no argument left to drop, the call must leave the position alone, although a string
    // still lies there.
    b.bp_argc = 0;
    remove_arg_zero(&b);
    KT_EXPECT_EQ(b.bp_pos, pos + 6);
    binprm_free_pages(&b);
}

namespace {

// The argument area of "prog one" with "A=1", made the stack of the fixture's map.
bool stack_for(map_fixture& m, binprm& b) {
    binprm_init(b, "/bin/prog");
    // The order of the copies fixes the layout, because each one goes below the last: the file
    // name highest, then the environment, then the arguments. bp_exec has to be taken right after
    // the first copy, while bp_pos still points at the name.
    char* name = kstr("/bin/prog");
    char* env[] = {kstr("A=1")};
    char* args[] = {kstr("prog"), kstr("one")};
    b.bp_argc = 2;
    b.bp_envc = 1;
    if (copy_strings_kernel(1, &name, &b)) return false;
    b.bp_exec = b.bp_pos;
    if (copy_strings_kernel(1, env, &b) || copy_strings_kernel(2, args, &b)) return false;
    return setup_arg_pages(&b) == 0;
}

// Reads through the user copy routine, so an unmapped stack address shows up as a failed
// comparison in the test and not as a kernel fault.
u32 user_word(u32 address) {
    u32 v = 0xdeadbeef;
    (void)user_read_value(v, reinterpret_cast<const u32*>(address));  // a fault leaves the marker
    return v;
}

// The entry 0x10000100 and the count 2 come back as entries 9 and 5 of the auxiliary vector
// checked below.
elf32_header program_header() { return test_elf_header(0x10000100, 2); }

// The fixture's map with the stack of "prog one", tables still to be built.
struct stack_scene {
    map_fixture m;
    binprm b;
    // Must stay the last member: its initialiser uses m and b, and members are initialised in the
    // order they are declared. If the map could not be made, stack_for is not run and b stays
    // uninitialised, so callers check ok first.
    bool ok = m.ok() && stack_for(m, b);
};

}  // namespace

KTEST(exec, setup_arg_pages_maps_the_area_below_user_top) {
    map_fixture m;
    if (!m.ok()) {
        KT_EXPECT(m.ok());
        return;
    }
    binprm b;
    KT_EXPECT(stack_for(m, b));
    // setup_arg_pages turns positions in the area into user addresses by adding 0x7ffe0000, which
    // takes 0x1fffc to 0x7ffffffc. Below that lie 10 bytes of file name, 4 of environment and 9 of
    // arguments, so bp_pos is 0x7fffffe5.
    KT_EXPECT_EQ(b.bp_pos, 0x7ffffffc - 10 - 4 - 9);
    KT_EXPECT_EQ(b.bp_exec, 0x7ffffffc - 10);
    KT_EXPECT_EQ(m.count(), 1);
    vm_area_struct* a = m.area(0);
    KT_EXPECT_EQ(a->start, 0x7ffff000);
    KT_EXPECT_EQ(a->end, 0x80000000);
    KT_EXPECT_EQ(a->flags, 0x177);
    KT_EXPECT_EQ(m.map->total_pages, 1);
    KT_EXPECT_EQ(m.map->resident_pages, 1);
    // The page now belongs to the map and its slot is cleared, so this test has no
    // binprm_free_pages call.
    for (page* p : b.bp_pages) KT_EXPECT(p == nullptr);
    user_limit_scope limit(1);
    char s[16] = {};
    KT_EXPECT_EQ(user_string_copy(s, reinterpret_cast<const char*>(b.bp_pos), 16), 4);
    KT_EXPECT_STREQ(s, "prog");
    KT_EXPECT_EQ(user_string_copy(s, reinterpret_cast<const char*>(b.bp_exec), 16), 9);
    KT_EXPECT_STREQ(s, "/bin/prog");
}

KTEST(exec, elf_tables_give_argc_pointers_and_auxv_on_an_aligned_stack) {
    for (int aout = 0; aout < 2; ++aout) {
        // Each layout gets a fresh scene, because building the tables writes to the stack and to
        // the map's argument bounds.
        stack_scene s;
        KT_EXPECT(s.ok);
        if (!s.ok) return;
        binprm& b = s.b;
        map_fixture& m = s.m;
        user_limit_scope limit(1);
        elf32_header h = program_header();
        u32 sp = create_elf_tables(b.bp_pos, 2, 1, &h, 0x10000000, 0, 0x30000000, aout);
        KT_EXPECT(sp != 0);
        KT_EXPECT_EQ(sp % 16, 0);
        u32 at = sp;
        KT_EXPECT_EQ(user_word(at), 2);
        at += 4;
        // The words from sp are argc, then with aout set the addresses of both arrays, then the
        // arrays. argv is two pointers and a null, 12 bytes, so envp is sp + 16 without the extra
        // words and sp + 24 with them.
        u32 argv = sp + 4 + (aout ? 8 : 0), envp = argv + 12;
        if (aout) {
            KT_EXPECT_EQ(user_word(at), argv);
            KT_EXPECT_EQ(user_word(at + 4), envp);
            at += 8;
        }
        // The pointers lead to "prog" at +0, "one" at +5 and "A=1" at +9, and a null word closes
        // each array.
        KT_EXPECT_EQ(user_word(at), b.bp_pos);
        KT_EXPECT_EQ(user_word(at + 4), b.bp_pos + 5);
        KT_EXPECT_EQ(user_word(at + 8), 0);
        KT_EXPECT_EQ(user_word(at + 12), b.bp_pos + 9);
        KT_EXPECT_EQ(user_word(at + 16), 0);
        at += 20;
        // Pairs of type and value, compared in this order up to the closing {0, 0}. Entry 3 is the
        // load address 0x10000000 plus the 52 bytes of file header, and entry 7 is the 0x30000000
        // passed in above.
        const u32 aux[][2] = {
            {22, 22}, {22, 22}, {19, u32(dcache_line_bytes)}, {20, u32(icache_line_bytes)},
            {21, u32(ucache_line_bytes)}, {16, cur_cpu_spec[0]->user_features}, {6, 4096},
            {17, 100}, {3, 0x10000034}, {4, 32}, {5, 2}, {7, 0x30000000}, {8, 0},
            {9, 0x10000100}, {11, u32(current->uid)}, {12, u32(current->euid)},
            {13, u32(current->gid)}, {14, u32(current->egid)}, {0, 0},
        };
        for (auto& pair : aux) {
            KT_EXPECT_EQ(user_word(at), pair[0]);
            KT_EXPECT_EQ(user_word(at + 4), pair[1]);
            at += 8;
        }
        // Aligning sp may leave a gap of up to 27 bytes between the tables and the strings, but
        // the two must not overlap.
        KT_EXPECT(at <= b.bp_pos && b.bp_pos - at < 16 + 12);
        // Arguments and environment meet at +9 without a gap. The environment ends at +13, so the
        // file name above it is not counted in.
        KT_EXPECT_EQ(m.map->args_start, b.bp_pos);
        KT_EXPECT_EQ(m.map->args_end, b.bp_pos + 9);
        KT_EXPECT_EQ(m.map->env_start, b.bp_pos + 9);
        KT_EXPECT_EQ(m.map->env_end, b.bp_pos + 13);
    }
}

// Above the two arguments lie "A=1", the file name and four zero bytes, which pass for at most six
// strings before 0x80000000. A count of 40 therefore has to fault, and the result is 0 in place of
// a stack pointer.
KTEST(exec, elf_tables_abandon_a_stack_whose_strings_are_gone) {
    stack_scene s;
    KT_EXPECT(s.ok);
    if (!s.ok) return;
    binprm& b = s.b;
    user_limit_scope limit(1);
    elf32_header h = program_header();
    // Claiming more strings than the area holds runs off its end at user top.
    KT_EXPECT_EQ(create_elf_tables(b.bp_pos, 2, 40, &h, 0x10000000, 0, 0, false), 0);
}
