// Guest programs executed through the whole execve road: what they see, set-id rules,
// scripts, refusals before the point of no return, faults after it, and core files.
#include "exec_run_fixture.h"
#include "fs/exec/binfmt_elf_internal.h"
#include "tests/vm/ktest/mmap_fixture.h"
#include <tavek/ktest.h>
#include <tavek/mount.h>
#include <tavek/ramfs.h>
#include <tavek/vmalloc.h>
#include <tavek/ptrace.h>
#include <tavek/exit.h>

KTEST(exec_run, program_sees_its_arguments_environment_and_auxv) {
    formats_scope f;
    KT_EXPECT(place("/exec-probe", &probe_image, 0755));
    const char* argv[] = {"/exec-probe", "alpha", "beta gamma", nullptr};
    probe_env env("/exec-probe|alpha|beta gamma", 0);
    KT_EXPECT_EQ(run("/exec-probe", argv, env.envp), 0);
    sys_unlink("/exec-probe");
}

KTEST(exec_run, set_user_id_program_gets_its_owner_unless_mounted_nosuid_or_noexec) {
    formats_scope f;
    KT_EXPECT(place("/exec-suid", &probe_image, 04755, 1234));
    const char* argv[] = {"/exec-suid", nullptr};
    probe_env owner("/exec-suid", 1234);
    KT_EXPECT_EQ(run("/exec-suid", argv, owner.envp, 1000), 0);
    // A task that shares its descriptor table keeps its own ids.
    probe_env shared("/exec-suid", 1000);
    KT_EXPECT_EQ(run("/exec-suid", argv, shared.envp, 1000, CLONE_SHARE_FILES), 0);
    sys_unlink("/exec-suid");

    ramfs_boot_init();
    KT_EXPECT_EQ(sys_mkdir("/exec-nosuid", 0755), 0);
    KT_EXPECT_EQ(sys_mount("none", "/exec-nosuid", "ramfs", MOUNT_NOSUID, nullptr), 0);
    KT_EXPECT(place("/exec-nosuid/suid", &probe_image, 04755, 1234));
    const char* argv2[] = {"/exec-nosuid/suid", nullptr};
    probe_env caller("/exec-nosuid/suid", 1000);
    KT_EXPECT_EQ(run("/exec-nosuid/suid", argv2, caller.envp, 1000), 0);
    sys_unlink("/exec-nosuid/suid");
    KT_EXPECT_EQ(sys_umount("/exec-nosuid", 0), 0);
    sys_rmdir("/exec-nosuid");

    // Nothing runs from a mount without execution.
    KT_EXPECT_EQ(sys_mkdir("/exec-noexec", 0755), 0);
    KT_EXPECT_EQ(sys_mount("none", "/exec-noexec", "ramfs", MOUNT_NOEXEC, nullptr), 0);
    KT_EXPECT(place("/exec-noexec/probe", &probe_image, 0755));
    const char* argv3[] = {"/exec-noexec/probe", nullptr};
    KT_EXPECT_EQ(exec_error(run("/exec-noexec/probe", argv3, caller.envp)), -EACCES);
    sys_unlink("/exec-noexec/probe");
    KT_EXPECT_EQ(sys_umount("/exec-noexec", 0), 0);
    sys_rmdir("/exec-noexec");
}

KTEST(exec_run, script_runs_its_interpreter_with_one_argument) {
    formats_scope f;
    static const char text[] = "#!/exec-probe one  arg \nnot read\n";
    const program_image script = {reinterpret_cast<const u8*>(text), reinterpret_cast<const u8*>(text) + sizeof text - 1};
    KT_EXPECT(place("/exec-probe", &probe_image, 0755));
    KT_EXPECT(place("/exec-script", &script, 0755));
    const char* argv[] = {"script-name", "x", "y", nullptr};
    probe_env env("/exec-probe|one  arg|/exec-script|x|y", 0);
    KT_EXPECT_EQ(run("/exec-script", argv, env.envp), 0);
    sys_unlink("/exec-script");
    sys_unlink("/exec-probe");
}

namespace {

// An ELF image with its program headers, built for one bad case.
struct elf_image {
    elf32_header h;
    elf32_phdr ph[2];
    char interp[32];
};

elf_image small_elf() {
    elf_image im = {};
    im.h = test_elf_header(0x10000000, 1);
    im.ph[0] = {PT_LOAD, 0, 0x10000000, 0, sizeof(elf_image), sizeof(elf_image), PF_R | PF_X, 4096};
    return im;
}

// A second header naming an interpreter path of len bytes at offset, the text stored in the
// image when it fits.
void name_interpreter(elf_image& i, u32 offset, u32 len, const char* text = nullptr) {
    i.h.phnum = 2;
    i.ph[1] = {PT_INTERP, offset, 0, 0, len, len, PF_R, 1};
    if (text) memcpy(i.interp, text, len);
}

constexpr u32 interp_at = __builtin_offsetof(elf_image, interp);

struct refusal {
    const char* what;
    void (*change)(elf_image&);
    int error;
};

const refusal refusals[] = {
    {"interpreter path without its NUL",
     [](elf_image& i) { name_interpreter(i, interp_at, 8, "/nothing"); },
     -ENOEXEC},
    {"interpreter path past the end of the file",
     [](elf_image& i) { name_interpreter(i, 0x1000, 16); },
     -ENOEXEC},
    {"interpreter path longer than a page",
     [](elf_image& i) { name_interpreter(i, 0, 4097); },
     -ENOMEM},
    {"interpreter that does not exist",
     [](elf_image& i) { name_interpreter(i, interp_at, 9, "/nothing"); },
     -ENOENT},
    {"interpreter that is neither ELF nor a.out",
     [](elf_image& i) { name_interpreter(i, interp_at, 14, "/exec-garbage"); },
     -ELIBBAD},
    {"program headers past the end", [](elf_image& i) { i.h.phoff = 0x2000; }, -ENOEXEC},
    {"huge header count", [](elf_image& i) { i.h.phnum = 0xffff; }, -ENOMEM},
    {"another machine", [](elf_image& i) { i.h.machine = 2; }, -ENOEXEC},
};

elf_image bad_images[sizeof refusals / sizeof refusals[0]];
program_image bad_programs[sizeof refusals / sizeof refusals[0]];

}  // namespace

KTEST(exec_run, refusals_before_the_point_of_no_return) {
    formats_scope f;
    static const char garbage_text[] = "\x01\x02\x03\x04 no format knows these bytes";
    const program_image garbage = {reinterpret_cast<const u8*>(garbage_text), reinterpret_cast<const u8*>(garbage_text) + sizeof garbage_text};
    static const u8 nothing[1] = {};
    const program_image empty = {nothing, nothing};
    KT_EXPECT(place("/exec-garbage", &garbage, 0755));
    KT_EXPECT(place("/exec-empty", &empty, 0755));
    KT_EXPECT(place("/exec-plain", &probe_image, 0644));
    const char* argv[] = {"x", nullptr};
    const char* envp[] = {nullptr};
    KT_EXPECT_EQ(exec_error(run("/exec-garbage", argv, envp)), -ENOEXEC);
    KT_EXPECT_EQ(exec_error(run("/exec-empty", argv, envp)), -ENOEXEC);
    // Without an execute bit even the superuser may not run it.
    KT_EXPECT_EQ(exec_error(run("/exec-plain", argv, envp)), -EACCES);
    KT_EXPECT_EQ(exec_error(run("/exec-missing", argv, envp)), -ENOENT);

    for (u32 n = 0; n < sizeof refusals / sizeof refusals[0]; ++n) {
        bad_images[n] = small_elf();
        refusals[n].change(bad_images[n]);
        bad_programs[n] = {reinterpret_cast<const u8*>(&bad_images[n]), reinterpret_cast<const u8*>(&bad_images[n] + 1)};
    }
    auto run_all = [&](bool report) {
        for (u32 n = 0; n < sizeof refusals / sizeof refusals[0]; ++n) {
            place("/exec-bad", &bad_programs[n], 0755);
            int got = exec_error(run("/exec-bad", argv, envp));
            if (report && got != refusals[n].error)
                ktest_fail(kt, __FILE__, __LINE__, refusals[n].what, got, refusals[n].error);
        }
    };
    run_all(true);
    u32 before = count_free_pages();
    for (int round = 0; round < 200 / int(sizeof refusals / sizeof refusals[0]) + 1; ++round)
        run_all(false);
    KT_EXPECT_EQ(count_free_pages(), before);
    sys_unlink("/exec-bad");
    sys_unlink("/exec-garbage");
    sys_unlink("/exec-empty");
    sys_unlink("/exec-plain");
}

// Segments that cannot be mapped are refused while the caller still runs; a program whose
// segments map but whose entry is nowhere ends in a signal. Neither oopses or keeps a page.
KTEST(exec_run, segments_that_cannot_be_mapped_are_refused_not_an_oops) {
    formats_scope f;
    struct {
        const char* what;
        u32 vaddr, offset, filesz, memsz;
        u32 second;  // a second segment this far above the first; 0: none
        bool maps;
    } cases[] = {
        {"wrapping segment", 0xfffff000, 0, 0x2000, 0x2000, 0, false},
        {"segment above user space", 0x90000000, 0, 0x100, 0x100, 0, false},
        {"segment ending past user space", 0x7ffff000, 0, 0x100, 0x2000, 0, false},
        {"offset and address at different page places", 0x10000004, 0, 0x100, 0x100, 0, false},
        {"bss wrapping", 0x10000000, 0, 0x100, 0xfffffff0, 0, false},
        {"file size above memory size", 0x10000000, 0, 0x200, 0x100, 0, false},
        {"second segment misaligned", 0x10000000, 0, 0x100, 0x100, 0x10004, false},
        {"overlapping segments", 0x10000000, 0, 0x100, 0x3000, 0x1000, true},
    };
    const char* argv[] = {"x", nullptr};
    const char* envp[] = {nullptr};
    static elf_image images[sizeof cases / sizeof cases[0]];
    static program_image programs[sizeof cases / sizeof cases[0]];
    for (u32 n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        elf_image& im = images[n];
        im = small_elf();
        im.ph[0].vaddr = cases[n].vaddr;
        im.ph[0].offset = cases[n].offset;
        im.ph[0].filesz = cases[n].filesz;
        im.ph[0].memsz = cases[n].memsz;
        if (cases[n].second) {
            im.h.phnum = 2;
            im.ph[1] = im.ph[0];
            im.ph[1].vaddr += cases[n].second;
        }
        im.h.entry = 0x20000000;  // never mapped: the program faults at once
        programs[n] = {reinterpret_cast<const u8*>(&im), reinterpret_cast<const u8*>(&im + 1)};
    }
    auto run_all = [&](bool report) {
        for (u32 n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
            place("/exec-bad", &programs[n], 0755);
            int status = run("/exec-bad", argv, envp);
            sys_unlink("/core");
            if (!report) continue;
            if (cases[n].maps && (status & 0x7f) != SIGSEGV)
                ktest_fail(kt, __FILE__, __LINE__, cases[n].what, status, SIGSEGV);
            if (!cases[n].maps && exec_error(status) != -ENOEXEC)
                ktest_fail(kt, __FILE__, __LINE__, cases[n].what, exec_error(status), -ENOEXEC);
        }
    };
    run_all(true);
    u32 before = count_free_pages();
    for (int round = 0; round < 40; ++round) run_all(false);
    KT_EXPECT_EQ(count_free_pages(), before);
    sys_unlink("/exec-bad");
}

KTEST(exec_run, segv_writes_a_core_file_named_after_the_program) {
    formats_scope f;
    sys_unlink("/core");
    // The task's name is the path's last component cut to 15 characters.
    KT_EXPECT(place("/exec-segv-with-a-long-name", &segv_image, 0755));
    const char* argv[] = {"/exec-segv-with-a-long-name", "arg", nullptr};
    const char* envp[] = {nullptr};
    int status = run("/exec-segv-with-a-long-name", argv, envp);
    KT_EXPECT_EQ(status & 0x7f, SIGSEGV);
    KT_EXPECT_EQ(status & 0x80, 0x80);
    file* core = filp_open("/core", O_RDONLY, 0);
    KT_EXPECT(!IS_ERR(core));
    if (IS_ERR(core)) return;
    elf32_header h;
    KT_EXPECT_EQ(kernel_read(core, 0, reinterpret_cast<char*>(&h), sizeof h), sizeof h);
    KT_EXPECT(elf_ident_ok(h.ident));
    KT_EXPECT_EQ(h.type, ET_CORE);
    KT_EXPECT(h.phnum >= 4);
    KT_EXPECT_EQ(core->f_dentry->d_inode->i_mode & 0777, 0600);
    // The process note follows the status note: its name and argument text.
    u32 psinfo = 52 + 32 * h.phnum + 16 + 268 + 16;
    char name[17] = {}, args[80] = {};
    KT_EXPECT_EQ(kernel_read(core, psinfo + 32, name, 16), 16);
    KT_EXPECT_STREQ(name, "exec-segv-with-");
    KT_EXPECT_EQ(kernel_read(core, psinfo + 48, args, 80), 80);
    KT_EXPECT_STREQ(args, "/exec-segv-with-a-long-name arg ");
    filp_close(core, current->files);
    sys_unlink("/core");
    sys_unlink("/exec-segv-with-a-long-name");
}

KTEST(exec_run, argument_vectors_up_to_32767_pointers) {
    formats_scope f;
    KT_EXPECT(place("/exec-true", &true_image, 0755));
    constexpr int most = 32767;
    auto** argv = static_cast<const char**>(vmalloc((most + 2) * sizeof(char*)));
    KT_EXPECT(argv != nullptr);
    if (!argv) return;
    for (int i = 0; i <= most; ++i) argv[i] = "";
    const char* envp[] = {nullptr};
    argv[most] = nullptr;
    KT_EXPECT_EQ(run("/exec-true", argv, envp), 0);
    argv[most] = "";
    argv[most + 1] = nullptr;
    KT_EXPECT_EQ(exec_error(run("/exec-true", argv, envp)), -E2BIG);
    vfree(argv);
    sys_unlink("/exec-true");
}

namespace {

// A program of one segment at 0x20000000 that only names its interpreter.
elf_image interpreted_program(const char* interpreter) {
    elf_image im = small_elf();
    im.h.entry = 0x20000000;
    im.ph[0].vaddr = 0x20000000;
    name_interpreter(im, interp_at, u32(strlen(interpreter)) + 1, interpreter);
    return im;
}

}  // namespace

KTEST(exec_run, elf_interpreter_starts_with_the_programs_auxv) {
    formats_scope f;
    KT_EXPECT(place("/exec-probe", &probe_image, 0755));
    static elf_image im = interpreted_program("/exec-probe");
    const program_image program = {reinterpret_cast<const u8*>(&im),
                                   reinterpret_cast<const u8*>(&im + 1)};
    KT_EXPECT(place("/exec-dyn", &program, 0755));
    const char* argv[] = {"/exec-dyn", "a", nullptr};
    probe_env env("/exec-dyn|a", 0);
    env.add("ENTRY=0x20000000");
    env.add("PHDR=0x20000034");
    env.add("PHNUM=2");
    KT_EXPECT_EQ(run("/exec-dyn", argv, env.envp), 0);
    sys_unlink("/exec-dyn");
    sys_unlink("/exec-probe");
}

KTEST(exec_run, svr4_interpreter_gets_a_page_at_address_zero) {
    formats_scope f;
    sys_mkdir("/usr", 0755);
    sys_mkdir("/usr/lib", 0755);
    KT_EXPECT(place("/usr/lib/ld.so.1", &probe_image, 0755));
    static elf_image im = interpreted_program("/usr/lib/ld.so.1");
    const program_image program = {reinterpret_cast<const u8*>(&im),
                                   reinterpret_cast<const u8*>(&im + 1)};
    KT_EXPECT(place("/exec-svr4", &program, 0755));
    const char* argv[] = {"/exec-svr4", nullptr};
    probe_env env("/exec-svr4", 0);
    env.add("ENTRY=0x20000000");
    env.add("PHDR=0x20000034");
    env.add("PHNUM=2");
    env.add("PAGE0=1");
    KT_EXPECT_EQ(run("/exec-svr4", argv, env.envp), 0);
    sys_unlink("/exec-svr4");
    sys_unlink("/usr/lib/ld.so.1");
    sys_rmdir("/usr/lib");
    sys_rmdir("/usr");
}

KTEST(exec_run, uselib_maps_a_one_segment_library) {
    formats_scope f;
    map_fixture m;
    if (!m.ok()) {
        KT_EXPECT(m.ok());
        return;
    }
    static elf_image lib;
    lib = small_elf();
    lib.ph[0].vaddr = 0x30000000;
    lib.ph[0].memsz = 0x3000;  // two more pages of zeros behind the file data
    memcpy(lib.interp, "library data", 13);
    const program_image image = {reinterpret_cast<const u8*>(&lib),
                                 reinterpret_cast<const u8*>(&lib + 1)};
    KT_EXPECT(place("/exec-lib", &image, 0755));
    KT_EXPECT_EQ(sys_uselib("/exec-lib"), 0);
    vm_area_struct* text = find_vma(m.map, 0x30000000);
    KT_EXPECT(text && text->start == 0x30000000 && text->file);
    KT_EXPECT(find_vma(m.map, 0x30002000) && find_vma(m.map, 0x30002000)->start <= 0x30002000);
    {
        user_limit_scope user(1);
        char s[16] = {};
        KT_EXPECT_EQ(user_read_block(s, reinterpret_cast<const void*>(
                                             0x30000000 + __builtin_offsetof(elf_image, interp)),
                                     13),
                     0);
        KT_EXPECT_STREQ(s, "library data");
        u32 zero = 1;
        KT_EXPECT_EQ(user_read_value(zero, reinterpret_cast<const u32*>(0x30000000 + sizeof lib)), 0);
        KT_EXPECT_EQ(zero, 0);
    }

    struct {
        const char* what;
        void (*change)(elf_image&);
        int error;
    } refused[] = {
        {"two loadable segments",
         [](elf_image& i) {
             i.h.phnum = 2;
             i.ph[1] = i.ph[0];
             i.ph[1].vaddr = 0x30100000;
         },
         -ENOEXEC},
        {"a shared object", [](elf_image& i) { i.h.type = ET_DYN; }, -ENOEXEC},
        {"three headers", [](elf_image& i) { i.h.phnum = 3; }, -ENOEXEC},
        {"no loadable segment", [](elf_image& i) { i.ph[0].type = PT_NOTE; }, -ENOEXEC},
    };
    for (auto& c : refused) {
        lib = small_elf();
        lib.ph[0].vaddr = 0x30200000;
        c.change(lib);
        place("/exec-lib", &image, 0755);
        int got = int(sys_uselib("/exec-lib"));
        if (got != c.error) ktest_fail(kt, __FILE__, __LINE__, c.what, got, c.error);
    }
    sys_unlink("/exec-lib");
    sys_mkdir("/exec-dir", 0755);
    KT_EXPECT_EQ(sys_uselib("/exec-dir"), -EINVAL);
    sys_rmdir("/exec-dir");
    // A library on a mount without execution used to be mapped all the same.
    ramfs_boot_init();
    lib = small_elf();
    lib.ph[0].vaddr = 0x30200000;
    KT_EXPECT_EQ(sys_mkdir("/exec-nxlib", 0755), 0);
    KT_EXPECT_EQ(sys_mount("none", "/exec-nxlib", "ramfs", MOUNT_NOEXEC, nullptr), 0);
    KT_EXPECT(place("/exec-nxlib/lib", &image, 0755));
    KT_EXPECT_EQ(sys_uselib("/exec-nxlib/lib"), -EACCES);
    sys_unlink("/exec-nxlib/lib");
    KT_EXPECT_EQ(sys_umount("/exec-nxlib", 0), 0);
    sys_rmdir("/exec-nxlib");
}

KTEST(exec_run, aout_interpreter_runs_from_address_zero) {
    formats_scope f;
    // OMAGIC: text at file offset 32, loaded at 0; "li r3,42; li r0,1; sc" exits with 42.
    static const u32 aout[] = {0x00000107, 12, 0, 0, 0, 0, 0, 0, 0x3860002a, 0x38000001, 0x44000002};
    const program_image interpreter = {reinterpret_cast<const u8*>(aout),
                                       reinterpret_cast<const u8*>(aout + 11)};
    KT_EXPECT(place("/exec-aout", &interpreter, 0755));
    static elf_image im = interpreted_program("/exec-aout");
    const program_image program = {reinterpret_cast<const u8*>(&im),
                                   reinterpret_cast<const u8*>(&im + 1)};
    KT_EXPECT(place("/exec-aout-user", &program, 0755));
    const char* argv[] = {"/exec-aout-user", nullptr};
    const char* envp[] = {nullptr};
    KT_EXPECT_EQ(run("/exec-aout-user", argv, envp), 42 << 8);
    sys_unlink("/exec-aout-user");
    sys_unlink("/exec-aout");
}

// The core file of a program killed by SIGSEGV, in hex for tests/exec/core-check.py.
KTEST(exec_segv_core_print, print) {
    formats_scope f;
    sys_unlink("/core");
    KT_EXPECT(place("/exec-segv", &segv_image, 0755));
    const char* argv[] = {"/exec-segv", nullptr};
    const char* envp[] = {nullptr};
    KT_EXPECT_EQ(run("/exec-segv", argv, envp) & 0xff, 0x80 | SIGSEGV);
    file* core = filp_open("/core", O_RDONLY, 0);
    KT_EXPECT(!IS_ERR(core));
    if (IS_ERR(core)) return;
    u32 size = u32(core->f_dentry->d_inode->i_size);
    u8* data = static_cast<u8*>(vmalloc(size + 1));
    KT_EXPECT(data && kernel_read(core, 0, reinterpret_cast<char*>(data), size) == int(size));
    if (data) print_hex_file("core", data, size);
    vfree(data);
    filp_close(core, current->files);
    sys_unlink("/core");
    sys_unlink("/exec-segv");
}

KTEST(exec_run, interpreter_with_an_interpreter_of_its_own_is_loaded_as_it_stands) {
    formats_scope f;
    // Its own interpreter line is not followed: it starts at its own entry, here unmapped.
    static elf_image inner = interpreted_program("/exec-probe");
    inner.h.entry = 0x2ff00000;
    inner.ph[0].vaddr = 0x21000000;
    static elf_image outer = interpreted_program("/exec-inner");
    const program_image inner_image = {reinterpret_cast<const u8*>(&inner),
                                       reinterpret_cast<const u8*>(&inner + 1)};
    const program_image outer_image = {reinterpret_cast<const u8*>(&outer),
                                       reinterpret_cast<const u8*>(&outer + 1)};
    KT_EXPECT(place("/exec-probe", &probe_image, 0755));
    KT_EXPECT(place("/exec-inner", &inner_image, 0755));
    KT_EXPECT(place("/exec-outer", &outer_image, 0755));
    const char* argv[] = {"/exec-outer", nullptr};
    const char* envp[] = {nullptr};
    KT_EXPECT_EQ(run("/exec-outer", argv, envp) & 0x7f, SIGSEGV);
    sys_unlink("/exec-outer");
    sys_unlink("/exec-inner");
    sys_unlink("/exec-probe");
    sys_unlink("/core");
}

KTEST(exec_run, program_executes_another_in_place_of_itself) {
    formats_scope f;
    KT_EXPECT(place("/exec-chain", &chain_image, 0755));
    KT_EXPECT(place("/exec-probe", &probe_image, 0755));
    const char* argv[] = {"/exec-chain", "/exec-probe", "alpha", nullptr};
    probe_env env("/exec-probe|alpha", 0);
    KT_EXPECT_EQ(run("/exec-chain", argv, env.envp), 0);
    sys_unlink("/exec-chain");
    sys_unlink("/exec-probe");
}

KTEST(exec_run, core_goes_only_into_a_file_of_the_tasks_own) {
    formats_scope f;
    KT_EXPECT(place("/exec-segv", &segv_image, 0755));
    const char* argv[] = {"/exec-segv", nullptr};
    const char* envp[] = {nullptr};
    // An empty core file writable by all, set out by another user and then by the task's own.
    const uid_t owners[] = {1234, 1000};
    for (uid_t owner : owners) {
        sys_unlink("/core");
        KT_EXPECT_EQ(sys_mknod("/core", int(S_IFREG | 0666), 0), 0);
        path_walk_state walk;
        KT_EXPECT_EQ(path_init_walk("/core", WALK_POSITIVE, &walk), 0);
        walk.pw_dentry->d_inode->i_uid = owner;
        walk.pw_dentry->d_inode->i_mode = S_IFREG | 0666;
        path_release(&walk);
        int status = run("/exec-segv", argv, envp, 1000);
        KT_EXPECT_EQ(status & 0x7f, SIGSEGV);
        KT_EXPECT_EQ(status & 0x80, owner == 1000 ? 0x80 : 0);
        KT_EXPECT_EQ(path_init_walk("/core", WALK_POSITIVE, &walk), 0);
        KT_EXPECT_EQ(walk.pw_dentry->d_inode->i_size > 0, owner == 1000);
        path_release(&walk);
    }
    sys_unlink("/core");
    sys_unlink("/exec-segv");
}

KTEST(exec_run, traced_task_keeps_its_own_ids_on_a_set_user_id_program) {
    formats_scope f;
    KT_EXPECT(place("/exec-suid", &probe_image, 04755, 1234));
    const char* argv[] = {"/exec-suid", nullptr};
    const char* envp[] = {nullptr};
    // Traced by a tracer without the trace capability: the new program stops at its first
    // return to user mode, with the caller's ids.
    run_request r = {"/exec-suid", argv, envp, 1000, PT_TRACED};
    long pid = spawn(exec_child, &r, 17);
    KT_EXPECT(pid > 0);
    if (pid <= 0) return;
    int status = 0;
    KT_EXPECT_EQ(reap(pid, &status, WUNTRACED), pid);
    KT_EXPECT_EQ(status, (SIGTRAP << 8) | 0x7f);
    task_struct* child = task_of(pid);
    KT_EXPECT(child != nullptr);
    if (child) {
        KT_EXPECT_EQ(child->euid, 1000);
        KT_EXPECT_EQ(child->uid, 1000);
        KT_EXPECT(child->mm && !child->mm->dumpable);
        child->ptrace = 0;
        send_sig(SIGKILL, child, 1);
    }
    KT_EXPECT_EQ(reap(pid, &status), pid);
    KT_EXPECT_EQ(status & 0x7f, SIGKILL);
    sys_unlink("/exec-suid");
}

// An a.out interpreter whose text and data sizes wrap used to map a page at 0 and run on.
KTEST(exec_run, aout_interpreter_with_wrapping_sizes_is_refused) {
    formats_scope f;
    static u32 aout[] = {0x00000107, 0xfffff000, 0x2000, 0, 0, 0, 0, 0, 0x3860002a, 0x38000001, 0x44000002};
    const program_image interpreter = {reinterpret_cast<const u8*>(aout),
                                       reinterpret_cast<const u8*>(aout + 11)};
    static elf_image im = interpreted_program("/exec-aout-wrap");
    const program_image program = {reinterpret_cast<const u8*>(&im),
                                   reinterpret_cast<const u8*>(&im + 1)};
    KT_EXPECT(place("/exec-aout-wrap-user", &program, 0755));
    const char* argv[] = {"/exec-aout-wrap-user", nullptr};
    const char* envp[] = {nullptr};
    static const struct {
        const char* what;
        u32 text, data, bss;
    } sizes[] = {{"text and data wrap", 0xfffff000, 0x2000, 0},
                 {"the bss wraps", 0x1000, 0x1000, 0xffffff00},
                 {"text past user space", 0x7ffff000, 0x2000, 0}};
    for (const auto& s : sizes) {
        aout[1] = s.text;
        aout[2] = s.data;
        aout[3] = s.bss;
        KT_EXPECT(place("/exec-aout-wrap", &interpreter, 0755));
        int got = exec_error(run("/exec-aout-wrap-user", argv, envp));
        if (got != -ENOEXEC) ktest_fail(kt, __FILE__, __LINE__, s.what, got, -ENOEXEC);
    }
    sys_unlink("/exec-aout-wrap-user");
    sys_unlink("/exec-aout-wrap");
}
