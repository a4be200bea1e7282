// The sound major's registry, the open that dispatches to a minor's driver (and asks for
// modules when none serves it), and the firmware loader's size limits and file handling.
#include "tests/pagecache/ktest/pagecache_fixture.h"
#include <tavek/sound.h>
#include <tavek/errno.h>
#include <tavek/inode.h>
#include <tavek/vmalloc.h>
#include <tavek/dcache.h>

namespace {

int opened_as = -1, open_result = 0;
int counting_open(inode* node, file*) {
    opened_as = int(node->i_rdev & 0xff);
    return open_result;
}
constexpr file_operations driver_a = {.open = counting_open};
constexpr file_operations driver_b = {.open = counting_open};
constexpr file_operations before = {};

int open_minor(int minor, file& f) {
    inode node;
    memset(&node, 0, sizeof node);
    memset(&f, 0, sizeof f);
    node.i_rdev = dev_t(SOUND_MAJOR << 8 | minor);
    f.f_ops = &before;
    opened_as = -1;
    return sound_core_open(&node, &f);
}

}  // namespace

KTEST(sound, first_free_and_explicit_units) {
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, -1), 0);
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, -1), 16);
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, 1), -EBUSY);
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, 8), 128);   // an explicit unit passes the top
    for (int want = 32; want <= 112; want += 16) KT_EXPECT_EQ(register_sound_mixer(&driver_a, -1), want);
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, -1), -ENOENT);
    // A unit whose minor would lie past 255 can never be opened.
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, 16), -EINVAL);
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, 0x10000000), -EINVAL);
    KT_EXPECT_EQ(register_sound_special(&driver_a, -1), -EINVAL);
    for (int m = 0; m <= 128; m += 16) unregister_sound_mixer(m);
    KT_EXPECT_EQ(register_sound_mixer(&driver_a, -1), 0);
    unregister_sound_mixer(0);
    // Each kind starts at its own low minor; a special unit takes exactly its minor.
    KT_EXPECT_EQ(register_sound_midi(&driver_a, -1), 2);
    KT_EXPECT_EQ(register_sound_synth(&driver_a, -1), 9);
    KT_EXPECT_EQ(register_sound_special(&driver_a, 1), 1);
    KT_EXPECT_EQ(register_sound_special(&driver_a, 1), -ENOENT);
    unregister_sound_midi(2);
    unregister_sound_synth(9);
    unregister_sound_special(1);
}

KTEST(sound, missing_minor_changes_nothing) {
    KT_EXPECT_EQ(register_sound_dsp(&driver_a, -1), 3);
    unregister_sound_dsp(19);   // "Sound device 19 went missing!"
    file f;
    KT_EXPECT_EQ(open_minor(3, f), 0);
    KT_EXPECT_EQ(opened_as, 3);
    unregister_sound_dsp(3);
}

KTEST(sound, audio_minors_open_the_dsp_driver) {
    KT_EXPECT_EQ(register_sound_dsp(&driver_a, -1), 3);
    KT_EXPECT_EQ(register_sound_dsp(&driver_b, -1), 19);
    file f;
    KT_EXPECT_EQ(open_minor(4, f), 0);
    KT_EXPECT(f.f_ops == &driver_a);
    KT_EXPECT_EQ(opened_as, 4);
    KT_EXPECT_EQ(open_minor(20, f), 0);
    KT_EXPECT(f.f_ops == &driver_b);
    KT_EXPECT_EQ(open_minor(21, f), 0);
    KT_EXPECT(f.f_ops == &driver_b);
    // A driver whose open fails leaves the file as it was.
    open_result = -EIO;
    KT_EXPECT_EQ(open_minor(3, f), -EIO);
    KT_EXPECT(f.f_ops == &before);
    open_result = 0;
    unregister_sound_dsp(3);
    unregister_sound_dsp(19);
}

KTEST(sound, unserved_minor_asks_for_modules) {
    file f;
    // The console shows the requests for sound-slot-2 and then sound-service-2-3.
    KT_EXPECT_EQ(open_minor(35, f), -ENODEV);
    KT_EXPECT(f.f_ops == &before);
    KT_EXPECT_EQ(opened_as, -1);
}

KTEST(sound, firmware_sizes) {
    struct { const char* name; long size; int want; } cases[] = {
        {"fw-empty", 0, 0}, {"fw-one", 1, 1}, {"fw-max", FIRMWARE_MAX_BYTES, int(FIRMWARE_MAX_BYTES)},
        {"fw-over", FIRMWARE_MAX_BYTES + 1, 0},
    };
    static char data[FIRMWARE_MAX_BYTES + 1];
    for (long k = 0; k < long(sizeof data); k++) data[k] = char(k * 7 + 3);
    for (auto& c : cases) {
        cache_file file(c.name);
        REQUIRE_OPEN(file);
        KT_EXPECT_EQ(file.write_at(0, data, size_t(c.size)), c.size);
        char* fw = nullptr;
        KT_EXPECT_EQ(mod_firmware_load(file.path, &fw), c.want);
        KT_EXPECT_EQ(fw != nullptr, c.want != 0);
        if (fw) {
            KT_EXPECT_EQ(memcmp(fw, data, size_t(c.size)), 0);
            vfree(fw);
        }
    }
    char* fw = nullptr;
    KT_EXPECT_EQ(mod_firmware_load("/no-such-firmware", &fw), 0);
    KT_EXPECT(fw == nullptr);
}

// The loader opened the firmware through the caller's descriptor table: with the table full
// it failed for no fault of the file, and another thread could close or replace the
// descriptor between the open and the read. It takes no descriptor now, and lets go of the
// file on every way out, the refused ones too.
KTEST(sound, firmware_load_takes_no_descriptor) {
    static char data[4096];
    for (unsigned k = 0; k < sizeof data; k++) data[k] = char(k * 5 + 1);
    struct { const char* name; long size; int want; } cases[] = {
        {"fw-nofd", long(sizeof data), int(sizeof data)}, {"fw-nofd-empty", 0, 0},
        {"fw-nofd-over", FIRMWARE_MAX_BYTES + 1, 0},
    };
    unsigned long saved = current->limits[RLIMIT_NOFILE].rlim_cur;
    for (auto& c : cases) {
        cache_file file(c.name);
        REQUIRE_OPEN(file);
        long head = c.size < long(sizeof data) ? c.size : long(sizeof data);
        KT_EXPECT_EQ(file.write_at(0, data, size_t(head)), head);
        if (c.size > head) KT_EXPECT_EQ(file.write_at(c.size - 1, data, 1), 1);
        dentry* d = file.f->f_dentry;
        int held = d->d_count;
        int next_fd = current->files->next_fd;
        current->limits[RLIMIT_NOFILE].rlim_cur = 0;   // not one descriptor more
        char* fw = nullptr;
        int got = mod_firmware_load(file.path, &fw);
        current->limits[RLIMIT_NOFILE].rlim_cur = saved;
        KT_EXPECT_EQ(got, c.want);
        KT_EXPECT_EQ(d->d_count, held);
        KT_EXPECT_EQ(current->files->next_fd, next_fd);
        if (fw) {
            KT_EXPECT_EQ(memcmp(fw, data, size_t(head)), 0);
            vfree(fw);
        }
    }
}
