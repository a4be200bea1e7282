// The root device and RAM-disk words of the command line, and the names of root devices.
#include "init_internal.h"
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/ctype.h>
#include <tavek/export.h>
#include <tavek/init.h>

extern "C" {
constinit dev_t ROOT_DEV = 0;
// Kept only as text for the message in root_block_mount; the mount itself goes by ROOT_DEV.
constinit char root_device_name[64] = {};
constinit unsigned long root_mount_flags = ROOT_MOUNT_FLAGS_DEFAULT;
// The wanted root as it stood before mounting; root_namespace_prepare fills it and initrd_handle
// turns it back into ROOT_DEV.
int real_root_dev = 0;

__initdata int initrd_enabled = 1;
__initdata int ramdisk_load_mode = 0;
__initdata int ramdisk_prompt = 1;
__initdata int ramdisk_image_block = 0;
__initdata char* root_mount_data = nullptr;
__initdata char* root_fs_names = nullptr;
}

namespace {

// dev is the number for the bare name; root_name_to_dev adds the decimal digits that follow the
// name.
struct root_device_entry {
    const char* name;
    dev_t dev;
};

// The minor must stay below 256 or it would run into the major: mkdev(3, 64) is 0x340.
constexpr dev_t mkdev(unsigned major, unsigned minor) { return dev_t(major << 8 | minor); }

// Searched in order; a name matches when it begins the text, so "hda" must not follow "hd".
const root_device_entry root_device_names[] = {
    {"nfs", mkdev(0, 255)},     {"hda", mkdev(3, 0)},       {"hdb", mkdev(3, 64)},
    {"loop", mkdev(7, 0)},      {"hdc", mkdev(22, 0)},      {"hdd", mkdev(22, 64)},
    {"hde", mkdev(33, 0)},      {"hdf", mkdev(33, 64)},     {"hdg", mkdev(34, 0)},
    {"hdh", mkdev(34, 64)},     {"hdi", mkdev(56, 0)},      {"hdj", mkdev(56, 64)},
    {"hdk", mkdev(57, 0)},      {"hdl", mkdev(57, 64)},     {"hdm", mkdev(88, 0)},
    {"hdn", mkdev(88, 64)},     {"hdo", mkdev(89, 0)},      {"hdp", mkdev(89, 64)},
    {"hdq", mkdev(90, 0)},      {"hdr", mkdev(90, 64)},     {"hds", mkdev(91, 0)},
    {"hdt", mkdev(91, 64)},     {"sda", mkdev(8, 0)},       {"sdb", mkdev(8, 16)},
    {"sdc", mkdev(8, 32)},      {"sdd", mkdev(8, 48)},      {"sde", mkdev(8, 64)},
    {"sdf", mkdev(8, 80)},      {"sdg", mkdev(8, 96)},      {"sdh", mkdev(8, 112)},
    {"sdi", mkdev(8, 128)},     {"sdj", mkdev(8, 144)},     {"sdk", mkdev(8, 160)},
    {"sdl", mkdev(8, 176)},     {"sdm", mkdev(8, 192)},     {"sdn", mkdev(8, 208)},
    {"sdo", mkdev(8, 224)},     {"sdp", mkdev(8, 240)},     {"ada", mkdev(28, 0)},
    {"adb", mkdev(28, 16)},     {"adc", mkdev(28, 32)},     {"add", mkdev(28, 48)},
    {"ade", mkdev(28, 64)},     {"fd", mkdev(2, 0)},        {"md", mkdev(9, 0)},
    {"xda", mkdev(13, 0)},      {"xdb", mkdev(13, 64)},     {"ram", mkdev(1, 0)},
    {"scd", mkdev(11, 0)},      {"mcd", mkdev(23, 0)},      {"cdu535", mkdev(24, 0)},
    {"sonycd", mkdev(24, 0)},   {"aztcd", mkdev(29, 0)},    {"cm206cd", mkdev(32, 0)},
    {"gscd", mkdev(16, 0)},     {"sbpcd", mkdev(25, 0)},    {"eda", mkdev(36, 0)},
    {"edb", mkdev(36, 64)},     {"pda", mkdev(45, 0)},      {"pdb", mkdev(45, 16)},
    {"pdc", mkdev(45, 32)},     {"pdd", mkdev(45, 48)},     {"pcd", mkdev(46, 0)},
    {"pf", mkdev(47, 0)},       {"apblock", mkdev(38, 0)},  {"ddv", mkdev(39, 0)},
    {"jsfd", mkdev(99, 0)},     {"ataraid/d0p", mkdev(114, 0)},
    {"ataraid/d1p", mkdev(114, 16)},   {"ataraid/d2p", mkdev(114, 32)},
    {"ataraid/d3p", mkdev(114, 48)},   {"ataraid/d4p", mkdev(114, 64)},
    {"ataraid/d5p", mkdev(114, 80)},   {"ataraid/d6p", mkdev(114, 96)},
    {"ataraid/d7p", mkdev(114, 112)},  {"ataraid/d8p", mkdev(114, 128)},
    {"ataraid/d9p", mkdev(114, 144)},  {"ataraid/d10p", mkdev(114, 160)},
    {"ataraid/d11p", mkdev(114, 176)}, {"ataraid/d12p", mkdev(114, 192)},
    {"ataraid/d13p", mkdev(114, 208)}, {"ataraid/d14p", mkdev(114, 224)},
    {"ataraid/d15p", mkdev(114, 240)}, {"nftla", mkdev(93, 0)},
    {"nftlb", mkdev(93, 16)},   {"nftlc", mkdev(93, 32)},   {"nftld", mkdev(93, 48)},
    {"ftla", mkdev(44, 0)},     {"ftlb", mkdev(44, 8)},     {"ftlc", mkdev(44, 16)},
    {"ftld", mkdev(44, 24)},    {"mtdblock", mkdev(31, 0)},
};
// Must be changed together with the table, so that an entry lost or added by accident stops the
// build.
static_assert(sizeof(root_device_names) / sizeof(root_device_names[0]) == 92);

// Radix 0 takes decimal, 0x for hexadecimal and a leading 0 for octal; text after the number is
// ignored.
int __init option_number(const char* rest) { return int(simple_strtol(rest, nullptr, 0)); }

}  // namespace

// "/dev/hdb1" finds base 0x340 and adds 1, giving 0x341; "/dev/hda" has no digits and gives 0x300.
// Without the prefix the text is read as hexadecimal, so "0302" is 0x302. An unknown name after
// "/dev/" is also read as hexadecimal from its slash, which fails and gives 0.
extern "C" dev_t __init root_name_to_dev(const char* text) {
    unsigned base = 0;
    const char* digits = text;
    unsigned radix = 16;
    if (!strncmp(text, "/dev/", 5)) {
        const char* rest = text + 5;
        for (const root_device_entry& e : root_device_names) {
            unsigned n = strlen(e.name);
            if (strncmp(rest, e.name, n)) continue;
            base = e.dev;
            digits = rest + n;
            radix = 10;
            break;
        }
    }
    char* end;
    unsigned long number = simple_strtoul(digits, &end, radix);
    // The number counts only when it reaches the end of the text; otherwise the base stands alone.
    if (*end == 0) base += unsigned(number);
    return dev_t(base);
}

extern "C" int __init root_option(char* rest) {
    // Must see the whole text before rest is moved on, since "/dev/" is what selects the search by
    // name.
    ROOT_DEV = root_name_to_dev(rest);
    memset(root_device_name, 0, sizeof root_device_name);
    if (!strncmp(rest, "/dev/", 5)) rest += 5;
    // At most 63 characters are copied, so the last byte cleared by memset still ends the name.
    for (unsigned i = 0; i < sizeof root_device_name - 1; ++i) {
        char c = rest[i];
        if (!c || c == ',' || isspace(c)) break;
        root_device_name[i] = c;
    }
    return 1;
}
// The first argument cannot be used as a plain integer, because 08 and 09 are not valid octal
// literals; the macro has to treat it as a token.
BOOT_OPTION(08, "root=", root_option);

// Besides skipping the initial RAM disk, this opens the way to the floppy load in
// root_namespace_prepare, which is considered only when initrd_enabled is 0.
extern "C" int __init noinitrd_option(char*) {
    initrd_enabled = 0;
    return 1;
}
BOOT_OPTION(04, "noinitrd", noinitrd_option);

extern "C" int __init load_ramdisk_option(char* rest) {
    // Only the low two bits are kept, so "5" counts as 1 and "4" as 0. root_namespace_prepare
    // tests just for nonzero.
    ramdisk_load_mode = option_number(rest) & 3;
    return 1;
}
BOOT_OPTION(05, "load_ramdisk=", load_ramdisk_option);

extern "C" int __init prompt_ramdisk_option(char* rest) {
    // Only the low bit counts: "0" and "2" both turn the prompt off.
    ramdisk_prompt = option_number(rest) & 1;
    return 1;
}
BOOT_OPTION(11, "prompt_ramdisk=", prompt_ramdisk_option);

extern "C" int __init ramdisk_start_option(char* rest) {
    ramdisk_image_block = option_number(rest);
    return 1;
}
BOOT_OPTION(12, "ramdisk_start=", ramdisk_start_option);

// Exact words only: "root=" and "rootflags=" come after these in the table.
extern "C" int __init ro_option(char* rest) {
    // For "root=/dev/hda1" the text after "ro" is "ot=/dev/hda1"; returning 0 declines it, so that
    // the later "root=" entry can take it.
    if (*rest) return 0;
    root_mount_flags |= MOUNT_READ_ONLY;
    return 1;
}
BOOT_OPTION(06, "ro", ro_option);

extern "C" int __init rw_option(char* rest) {
    if (*rest) return 0;
    // Works on the same bit as ro_option, so whichever of the two runs last decides.
    root_mount_flags &= ~MOUNT_READ_ONLY;
    return 1;
}
BOOT_OPTION(07, "rw", rw_option);

extern "C" int __init rootflags_option(char* rest) {
    // Only the pointer is kept, so the command line text must stay in place until root_block_mount
    // passes it to mount.
    root_mount_data = rest;
    return 1;
}
BOOT_OPTION(09, "rootflags=", rootflags_option);

extern "C" int __init rootfstype_option(char* rest) {
    // The comma list stays unsplit here; root_fs_names_get cuts up a copy and leaves this text
    // whole.
    root_fs_names = rest;
    return 1;
}
BOOT_OPTION(10, "rootfstype=", rootfstype_option);

EXPORT_SYMBOL(ROOT_DEV);
