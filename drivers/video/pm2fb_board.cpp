// The CVisionPPC/BVisionPPC: the Permedia2 behind the accelerator's PCI bridge. Its probe, its
// "video=pm2fb:" words, the built-in modes and the driver's start through the generic layer.
#include "pm2fb.h"
#include <tavek/fbcon.h>
#include <tavek/ioport.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/compiler.h>
#include <asm/mmu.h>

// Finds the board, opens its address windows and brings the frame buffer up. pm2fb_setup must run
// before pm2fb_init for its words to count, because pm2fb_init copies the chosen mode into the
// device record and the detect function reads the option flags. pm2fb_init then reserves and maps
// both address ranges, calls pm2fb_reset, which comes back here through pm2fb_board_init, and
// registers with the frame-buffer layer. The rows of this table are ready-made parameter records,
// so "mode:" words bypass pm2_decode_var and its checks.
extern "C" constinit const pm2_mode pm2fb_modes[PM2FB_MODES] = {
    {"640x480-60", {25174, 640, 480, 4, 28, 40, 199, 9, 11, 45, 524, 80, 0, 8, 121, 1}},
    {"640x480-72", {31199, 640, 480, 6, 16, 48, 207, 8, 10, 39, 518, 80, 0, 8, 121, 1}},
    {"640x480-75", {31499, 640, 480, 4, 20, 50, 209, 0, 3, 20, 499, 80, 0, 8, 121, 1}},
    {"640x480-90", {39909, 640, 480, 8, 18, 48, 207, 24, 38, 53, 532, 80, 0, 8, 121, 1}},
    {"640x480-100", {44899, 640, 480, 8, 40, 52, 211, 21, 33, 51, 530, 80, 0, 8, 121, 1}},
    {"800x600-56", {35999, 800, 600, 6, 24, 56, 255, 0, 2, 25, 624, 100, 0, 8, 41, 1}},
    {"800x600-60", {40000, 800, 600, 10, 42, 64, 263, 0, 4, 28, 627, 100, 0, 8, 41, 1}},
    {"800x600-70", {44899, 800, 600, 6, 42, 52, 251, 8, 20, 36, 635, 100, 0, 8, 105, 1}},
    {"800x600-72", {50000, 800, 600, 14, 44, 60, 259, 36, 42, 66, 665, 100, 0, 8, 41, 1}},
    {"800x600-75", {49497, 800, 600, 4, 24, 64, 263, 0, 3, 25, 624, 100, 0, 8, 41, 1}},
    {"800x600-90", {56637, 800, 600, 2, 18, 48, 247, 7, 18, 35, 634, 100, 0, 8, 41, 1}},
    {"800x600-100", {67499, 800, 600, 0, 16, 70, 269, 6, 10, 25, 624, 100, 0, 8, 41, 1}},
    {"1024x768-60", {64998, 1024, 768, 6, 40, 80, 335, 2, 8, 38, 805, 128, 0, 8, 121, 1}},
    {"1024x768-70", {74996, 1024, 768, 6, 40, 76, 331, 2, 8, 38, 805, 128, 0, 8, 121, 1}},
    {"1024x768-72", {74996, 1024, 768, 6, 40, 66, 321, 2, 8, 38, 805, 128, 0, 8, 121, 1}},
    {"1024x768-75", {78932, 1024, 768, 4, 28, 72, 327, 0, 3, 32, 799, 128, 0, 8, 41, 1}},
    {"1024x768-90", {100000, 1024, 768, 0, 24, 72, 327, 20, 35, 77, 844, 128, 0, 8, 121, 1}},
    {"1024x768-100", {109998, 1024, 768, 0, 22, 92, 347, 0, 7, 24, 791, 128, 0, 8, 121, 1}},
    {"1024x768-illo", {120322, 1024, 768, 12, 48, 120, 375, 3, 7, 32, 799, 128, 0, 8, 41, 1}},
    {"1152x864-60", {80000, 1152, 864, 16, 44, 76, 363, 5, 10, 52, 915, 144, 0, 8, 41, 1}},
    {"1152x864-70", {100000, 1152, 864, 10, 48, 90, 377, 12, 23, 81, 944, 144, 0, 8, 41, 1}},
    {"1152x864-75", {109998, 1152, 864, 6, 42, 78, 365, 44, 52, 138, 1001, 144, 0, 8, 41, 1}},
    {"1152x864-80", {109998, 1152, 864, 4, 32, 72, 359, 29, 36, 94, 957, 144, 0, 8, 41, 1}},
    {"1280x1024-60", {107991, 1280, 1024, 12, 40, 102, 421, 0, 3, 42, 1065, 160, 0, 8, 41, 1}},
    {"1280x1024-70", {125992, 1280, 1024, 20, 48, 102, 421, 0, 5, 42, 1065, 160, 0, 8, 41, 1}},
    {"1280x1024-74", {134989, 1280, 1024, 8, 44, 108, 427, 0, 29, 40, 1063, 160, 0, 8, 41, 1}},
    {"1280x1024-75", {134989, 1280, 1024, 4, 40, 102, 421, 0, 3, 42, 1065, 160, 0, 8, 41, 1}},
    {"1600x1200-60", {155981, 1600, 1200, 8, 48, 112, 511, 9, 17, 70, 1269, 200, 0, 8, 121, 1}},
    {"1600x1200-66", {171998, 1600, 1200, 10, 44, 120, 519, 2, 5, 53, 1252, 200, 0, 8, 121, 1}},
    {"1600x1200-76", {197980, 1600, 1200, 10, 44, 120, 519, 2, 7, 50, 1249, 200, 0, 8, 121, 1}},
};

namespace {

// The first PCI configuration word holds the device number in its upper half and the vendor number
// in its lower half.
constexpr u32 PCI_CONFIG_PHYS = 0xfffc0000, PCI_BRIDGE_PHYS = 0xfffe0000, PERMEDIA2_ID = 0x3d07104c;

// Returns 1 with the addresses, size and memory clock filled in, or 0 when the board is absent or
// cannot be mapped. The device record is untouched on every 0 path, and a mapping made before the
// failure is undone.
int cvppc_detect(pm2_device* d) {
    if (!ruze_pci_bridge) return 0;
    auto* config = static_cast<volatile u32*>(ioremap(PCI_CONFIG_PHYS, 256));
    if (!config) return 0;
    if (config[0] != PERMEDIA2_ID) {
        iounmap(const_cast<u32*>(config));
        return 0;
    }
    auto* bridge = static_cast<volatile u32*>(ioremap(PCI_BRIDGE_PHYS, 256));
    if (!bridge) {
        iounmap(const_cast<u32*>(config));
        return 0;
    }
    d->pci_config = config;
    d->bridge = bridge;
    *bridge = 2;
    io_barrier();
    if (pm2fb_opts.flags & PM2_OPTION_OLDMEM) config[0x0c / 4] = 0x0000ff00;
    // Base address registers: the first places the control registers and the second the frame
    // memory, so they must agree with regs_phys and fb_phys below.
    config[0x10 / 4] = 0xef000000;
    config[0x14 / 4] = 0xe0000000;
    config[0x18 / 4] = 0xe1000000;
    config[0x30 / 4] = 0xe2000001;
    io_barrier();
    // The low three bits of the PCI command register switch on I/O access, memory access and bus
    // mastering. The barrier before this keeps the chip from answering until its base addresses
    // are in place.
    config[0x04 / 4] = 0xef000007;
    io_barrier();
    // In kHz; being nonzero, it makes pm2fb_reset program the memory clock too.
    d->memclock = 83000;
    d->chip_type = 0;
    d->fb_phys = 0xe0000000;
    d->fb_size = 0x800000;
    d->regs_phys = 0xef000000;
    return 1;
}

struct pm2_board { int (*detect)(pm2_device*); const char* name; };
// The entry with a null detect function ends the search, so a new board goes before it.
constexpr pm2_board pm2_boards[] = {{cvppc_detect, "CVisionPPC/BVisionPPC"}, {nullptr, ""}};

constinit const fb_ops pm2fb_ops = {
    .owner = nullptr,
    .open = nullptr,
    .release = nullptr,
    .get_fix = fbgen_get_fix,
    .get_var = fbgen_get_var,
    .set_var = fbgen_set_var,
    .get_cmap = fbgen_get_cmap,
    .set_cmap = fbgen_set_cmap,
    .pan_display = fbgen_pan_display,
};

bool starts(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

}  // namespace

extern "C" {

// The mode used without a "mode:" word. Horizontal values count units of four pixels here: 640 / 4
// + 40 - 1 = 199 is htotal. The stride counts eight-byte units, 640 / 8 = 80. Video 121 is 0x79:
// display on, both syncs low.
constinit pm2_options pm2fb_opts = {0, {}, {25174, 640, 480, 4, 28, 40, 199, 9, 11, 45, 524, 80, 0, 8, 121, 1}};

// Runs inside pm2fb_reset, once the chip reports its reset done and before the memory clock is
// set. The "oldmem" word selects the other memory configuration.
void pm2fb_board_init(pm2_device* d) {
    pm2_wait_fifo(d, 3);
    pm2_out(d, PM2R_MEM_CONTROL, 0);
    pm2_out(d, PM2R_BOOT_ADDRESS, 0x30);
    pm2_out(d, PM2R_MEM_CONFIG, pm2fb_opts.flags & PM2_OPTION_OLDMEM ? 0xed61fcaa : 0xed41c532);
}

// Cuts the text in place at its commas. Unknown words and unknown mode names are ignored without
// an error, and of several valid "mode:" words the last wins.
int __init pm2fb_setup(char* text) {
    while (char* word = strsep(&text, ",")) {
        if (starts(word, "font:")) {
            strncpy(pm2fb_opts.font, word + 5, sizeof pm2fb_opts.font - 1);
            // strncpy writes no terminator when the name fills the space, so a font name is cut to
            // 39 characters and ended here.
            pm2fb_opts.font[sizeof pm2fb_opts.font - 1] = 0;
        } else if (starts(word, "mode:")) {
            for (const pm2_mode& m : pm2fb_modes)
                if (!strcmp(word + 5, m.name)) {
                    pm2fb_opts.user_mode = m.par;
                    pm2fb_opts.flags |= PM2_OPTION_MODE;
                }
        } else if (!strcmp(word, "ypan")) {
            pm2fb_opts.flags |= PM2_OPTION_YPAN;
        } else if (!strcmp(word, "oldmem")) {
            pm2fb_opts.flags |= PM2_OPTION_OLDMEM;
        } else if (!strcmp(word, "virtual")) {
            pm2fb_opts.flags |= PM2_OPTION_VIRTUAL;
        }
    }
    return 0;
}

int __init pm2fb_init() {
    pm2_device* d = &pm2fb_device;
    // One record: a second start would wipe the one the frame buffer runs on.
    if (d->gen.info.ops) return -ENXIO;
    // This also clears current_valid, so the first pm2_get_par programs the chip from the mode
    // copied in next.
    memset(d, 0, sizeof *d);
    d->current = pm2fb_opts.user_mode;
    const pm2_board* board = pm2_boards;
    // Stops at the first board found; reaching the null entry means that there is none.
    for (; board->detect; board++)
        if (board->detect(d)) break;
    if (!board->detect) return -ENXIO;
    d->board = int(board - pm2_boards);
    // Each range is reserved before it is mapped, and a later failure to reserve or map gives back
    // what was taken.
    if (!__request_region(&iomem_resource, d->fb_phys, d->fb_size, "pm2fb")) {
        printk(KERN_ERR "pm2fb: cannot reserve fb memory, abort\n");
        return -ENXIO;
    }
    d->fb_virt = static_cast<u8*>(ioremap(d->fb_phys, d->fb_size));
    // The registers in use start 64 KB into the window: 0xef000000 becomes 0xef010000. The
    // reservation, the mapping and the release all use the moved address.
    d->regs_phys += 0x10000;
    if (!__request_region(&iomem_resource, d->regs_phys, 0x10000, "pm2fb")) {
        printk(KERN_ERR "pm2fb: cannot reserve mmio memory, abort\n");
        iounmap(d->fb_virt);
        __release_region(&iomem_resource, d->fb_phys, d->fb_size);
        return -ENXIO;
    }
    d->regs_virt = static_cast<u8*>(ioremap(d->regs_phys, 0x10000));
    // Either mapping may have failed alone, so each is tested before it is undone.
    if (!d->fb_virt || !d->regs_virt) {
        if (d->fb_virt) iounmap(d->fb_virt);
        if (d->regs_virt) iounmap(d->regs_virt);
        __release_region(&iomem_resource, d->fb_phys, d->fb_size);
        __release_region(&iomem_resource, d->regs_phys, 0x10000);
        return -ENOMEM;
    }
    // Needs regs_virt, the memory clock and chip_type, all set by now.
    pm2fb_reset(d);
    d->disp.scroll_mode = SCROLL_YNOMOVE | SCROLL_YPANREDRAW;
    // The generic layer treats the parameters as plain bytes and learns their size here.
    d->gen.par_size = sizeof(pm2_params);
    d->gen.hw = &pm2fb_hw;
    fb_info& info = d->gen.info;
    strcpy(info.mode_name, "Permedia2");
    info.flags = 0;
    // From here on a second pm2fb_init returns -ENXIO. The failures above leave ops null, so the
    // start can be tried again after them.
    info.ops = &pm2fb_ops;
    info.disp = &d->disp;
    strcpy(info.font_name, pm2fb_opts.font);
    info.switch_con = fbgen_switch;
    info.updatevar = fbgen_update_var;
    info.blank = fbgen_blank;
    fbgen_get_var(&d->disp.var, -1, &info);
    fbgen_do_set_var(&d->disp.var, 1, &d->gen);
    fbgen_set_disp(-1, &d->gen);
    fbgen_install_cmap(0, &d->gen);
    if (register_framebuffer(&info) < 0) {
        printk(KERN_ERR "pm2fb: unable to register.\n");
        return -EINVAL;
    }
    // 0x800000 bytes are printed as 8192K.
    printk(KERN_INFO "fb%d: %s (%s), using %uK of video memory.\n", GET_FB_IDX(info.device), board->name,
           "Permedia2", d->fb_size >> 10);
    return 0;
}

}  // extern "C"
