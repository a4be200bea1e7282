// ELF headers the loader refuses before it touches the task: each gives its error, and a loop
// of them keeps no page.
#include "exec_fixture.h"
#include "fs/exec/binfmt_elf_internal.h"
#include <tavek/errno.h>
#include <tavek/ktest.h>

namespace {

// Laid out as the file itself: the program headers start at byte 52, where the phoff from
// test_elf_header points, and the whole image is 148 bytes.
struct image {
    elf32_header h;
    elf32_phdr ph[3];
};

// The base that each case changes in one respect, so that an error can be traced to that change.
image good_image() {
    image im = {};
    im.h = test_elf_header(0x10000074, 3);
    for (auto& ph : im.ph) {
        ph.type = PT_LOAD;
        ph.vaddr = 0x10000000;
        ph.filesz = ph.memsz = 0x100;
        ph.flags = PF_R | PF_X;
    }
    return im;
}

struct bad_case {
    const char* what;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(image&);
    u32 file_size;  // 0: the whole image
    bool mappable;
    int result;
};

// A wrong size or number of headers gives -ENOMEM, and headers that cannot be read in full give
// -ENOEXEC. 2048 headers pass the count check, 2049 do not, but 2048 need 65536 bytes and the file
// has 148. The file cut at 52 + 40 bytes ends inside the second header. An offset of 0xffffffe0
// plus 96 bytes of headers wraps to 0x40, which would look like a place inside the file.
const bad_case bad_cases[] = {
    {"not ELF", [](image& i) { i.h.ident[3] = 'G'; }, 0, true, -ENOEXEC},
    {"another machine", [](image& i) { i.h.machine = 21; }, 0, true, -ENOEXEC},
    {"relocatable object", [](image& i) { i.h.type = 1; }, 0, true, -ENOEXEC},
    {"core file", [](image& i) { i.h.type = ET_CORE; }, 0, true, -ENOEXEC},
    {"no mmap operation", [](image&) {}, 0, false, -ENOEXEC},
    {"64-byte headers", [](image& i) { i.h.phentsize = 64; }, 0, true, -ENOMEM},
    {"2049 headers", [](image& i) { i.h.phnum = 2049; }, 0, true, -ENOMEM},
    {"65535 headers", [](image& i) { i.h.phnum = 0xffff; }, 0, true, -ENOMEM},
    {"headers past the end", [](image&) {}, sizeof(elf32_header) + 40, true, -ENOEXEC},
    {"header offset far out", [](image& i) { i.h.phoff = 0x7ffffff0; }, 0, true, -ENOEXEC},
    {"header offset wraps", [](image& i) { i.h.phoff = 0xffffffe0; }, 0, true, -ENOEXEC},
    {"2048 headers in a short file", [](image& i) { i.h.phnum = 2048; }, 0, true, -ENOEXEC},
};

int load(const bad_case& c) {
    image im = good_image();
    // The change comes before both copies, so the file and bp_buf show the loader the same header.
    c.change(im);
    buffer_file f(&im, c.file_size ? c.file_size : sizeof im, c.mappable);
    binprm b;
    // Clears the whole structure, bp_buf included, so it has to precede the copy of the header.
    binprm_init(b);
    b.bp_file = &f.f;
    memcpy(b.bp_buf, &im, sizeof im.h);
    user_limit_scope limit(1);
    return load_elf_binary(&b, nullptr);
}

}  // namespace

KTEST(exec, elf_header_refusals) {
    for (const bad_case& c : bad_cases) {
        int result = load(c);
        // Reports the case by name, which a plain expectation in a loop would not do.
        if (result != c.result) ktest_fail(kt, __FILE__, __LINE__, c.what, result, c.result);
    }
}

KTEST(exec, elf_header_refusals_keep_no_page) {
    for (const bad_case& c : bad_cases) load(c);  // caches warmed up
    u32 before = count_free_pages();
    // Twelve cases run 200 times each, so a case that loses even one page per call leaves the
    // count at least 200 short.
    for (int round = 0; round < 200; ++round)
        for (const bad_case& c : bad_cases) load(c);
    KT_EXPECT_EQ(count_free_pages(), before);
}

KTEST(exec, elf_segment_offsets_must_match_their_addresses) {
    elf32_phdr ph = {};
    ph.type = PT_LOAD;
    // The file offset lies 4 bytes into its page and the address 8 bytes into its own, so no page
    // mapping can satisfy both.
    ph.offset = 0x1004;
    ph.vaddr = 0x10000008;
    ph.filesz = 0x10;
    KT_EXPECT_EQ(elf_map(nullptr, 0x10000008, &ph, PROT_READ, MAP_PRIVATE | MAP_FIXED),
                 u32(-EINVAL));
    ph.offset = 0x1008;
    // The offsets now agree, but 0xfffffffc + 8 wraps to 4, which would pass for a tiny segment.
    // elf_map returns its error in the address, hence the casts.
    ph.filesz = 0xfffffffc;  // the page offset added wraps the length
    KT_EXPECT_EQ(elf_map(nullptr, 0x10000008, &ph, PROT_READ, MAP_PRIVATE | MAP_FIXED),
                 u32(-EINVAL));
}

// An SVR4 interpreter that cannot be opened fails the call, and a failed execve leaves the
// caller as it was: its personality too.
KTEST(exec, a_failed_interpreter_open_keeps_the_personality) {
    static const char path[] = "/usr/lib/ld.so.1";
    struct {
        elf32_header h;
        elf32_phdr ph[2];
        char interp[sizeof path];
    } im = {};
    im.h = test_elf_header(0x10000074, 2);
    im.ph[0].type = PT_INTERP;
    im.ph[0].offset = u32(reinterpret_cast<char*>(im.interp) - reinterpret_cast<char*>(&im));
    // The size counts the closing NUL: 17 bytes, placed right after the two program headers at
    // offset 116.
    im.ph[0].filesz = sizeof path;
    im.ph[1].type = PT_LOAD;
    im.ph[1].vaddr = 0x10000000;
    im.ph[1].filesz = im.ph[1].memsz = 0x100;
    im.ph[1].flags = PF_R | PF_X;
    memcpy(im.interp, path, sizeof path);
    // The test depends on this path being absent; if it existed, the load would not fail at the
    // open.
    file* there = open_exec(path);
    KT_EXPECT(IS_ERR(there) && PTR_ERR(there) == -ENOENT);

    unsigned long before = current->personality;
    buffer_file f(&im, sizeof im);
    binprm b;
    binprm_init(b);
    b.bp_file = &f.f;
    memcpy(b.bp_buf, &im, sizeof im.h);
    int result;
    {
        user_limit_scope limit(1);
        result = load_elf_binary(&b, nullptr);
    }
    KT_EXPECT_EQ(result, -ENOENT);
    KT_EXPECT_EQ(current->personality, before);
    // The failed load must neither keep a reference to the program's file nor drop the caller's.
    KT_EXPECT_EQ(f.f.f_count, 1);
}
