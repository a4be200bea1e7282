// The Amiga chip-set frame buffer's start: its "video=amifb:" words, the chip set's constants,
// the built-in modes, the Chip RAM layout, the vertical-blank hook and the registration.
#include "amifb.h"
#include <tavek/fbcon.h>
#include <tavek/kernel.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/irq.h>
#include <tavek/ioport.h>
#include <tavek/compiler.h>
#include <amiga/amigahw.h>
#include <amiga/amigachip.h>
#include <amiga/amigaints.h>
#include <asm/mmu.h>

extern "C" {
constinit amifb_chipset amifb_cs = {};
constinit amifb_state amifb_hw = {};
constinit amifb_chip_areas amifb_areas = {};
constinit ami_params amifb_live = {};
constinit fb_info amifb_info = {};
constinit display amifb_disp = {};
}

// The pixel_clock column holds a clock tag until the boot replaces it with that clock.
extern "C" constinit video_mode amifb_modes[AMIFB_MODES] = {
    {"ntsc", 60, 640, 200, 1, 106, 86, 44, 16, 76, 2, 16, 256},
    {"ntsc-lace", 60, 640, 400, 1, 106, 86, 88, 33, 76, 4, 16, 257},
    {"pal", 50, 640, 256, 1, 106, 86, 40, 14, 76, 2, 16, 256},
    {"pal-lace", 50, 640, 512, 1, 106, 86, 80, 29, 76, 4, 16, 257},
    {"multiscan", 57, 640, 480, 0, 96, 112, 29, 8, 72, 8, 0, 256},
    {"multiscan-lace", 57, 640, 960, 0, 96, 112, 58, 16, 72, 16, 0, 257},
    {"euro36", 72, 640, 200, 1, 92, 124, 6, 6, 52, 5, 0, 256},
    {"euro36-lace", 72, 640, 400, 1, 92, 124, 12, 12, 52, 10, 0, 257},
    {"euro72", 68, 640, 400, 0, 164, 92, 9, 9, 80, 8, 0, 256},
    {"euro72-lace", 68, 640, 800, 0, 164, 92, 18, 18, 80, 16, 0, 257},
    {"super72", 70, 800, 300, 0, 212, 140, 10, 11, 80, 7, 0, 256},
    {"super72-lace", 70, 800, 600, 0, 212, 140, 20, 22, 80, 14, 0, 257},
    {"dblntsc", 57, 640, 200, 0, 196, 124, 18, 17, 80, 4, 0, 258},
    {"dblntsc-ff", 57, 640, 400, 0, 196, 124, 36, 35, 80, 7, 0, 256},
    {"dblntsc-lace", 57, 640, 800, 0, 196, 124, 72, 70, 80, 14, 0, 257},
    {"dblpal", 47, 640, 256, 0, 196, 124, 14, 13, 80, 4, 0, 258},
    {"dblpal-ff", 47, 640, 512, 0, 196, 124, 28, 27, 80, 7, 0, 256},
    {"dblpal-lace", 47, 640, 1024, 0, 196, 124, 56, 54, 80, 14, 0, 257},
    {"vga", 60, 640, 480, 0, 64, 96, 30, 9, 112, 2, 0, 256},
    {"vga70", 70, 640, 400, 0, 64, 96, 35, 12, 112, 2, 10, 256},
};

namespace {

// Positions in amifb_modes; they must follow any reordering of that table.
constexpr unsigned MODE_NTSC = 0, MODE_NTSC_LACE = 1, MODE_PAL = 2, MODE_PAL_LACE = 3, MODE_VGA70 = 19;

constexpr u32 DENISE_REGION = 0xdff0e0, DENISE_REGION_LENGTH = 0x120;
// 1024 + 8 + 160 + 4 * 256 = 2216 bytes. amifb_init advances by the same sizes when it lays out
// the areas, and both must change together or the last list runs past the block.
constexpr unsigned long AREAS_BYTES = AMIFB_SPRITE_BYTES + 8 + AMIFB_INIT_BYTES + 4 * AMIFB_LIST_BYTES;
static_assert(AREAS_BYTES == 2216);

// Points into the text given to amifb_setup, not to a copy, so that text must last until
// amifb_init has searched the modes.
constinit char* mode_option = nullptr;
constinit char monitor_cap[80] = {};
// The address as allocated, before rounding up to a page, since that is the one to give back to
// amiga_chip_free. Null while nothing is held.
constinit void* chip_block = nullptr;
constinit resource* denise_region = nullptr;

// Splits at the first ';' and keeps its place between calls.
char* next_field(char** place) {
    char* start = *place;
    if (!start) return nullptr;
    char* semi = strchr(start, ';');
    if (semi) *semi = 0, *place = semi + 1;
    else *place = nullptr;
    return start;
}

bool field_number(char** place, unsigned long* out) {
    char* f = next_field(place);
    if (!f || !*f) return false;
    *out = simple_strtoul(f, nullptr, 10);
    return true;
}

// Takes "vmin;vmax;hmin;hmax" with the horizontal pair in thousands: "50;90;15;38" gives 50 to 90
// and 15000 to 38000. The limits are stored only after all four have passed, so a bad text leaves
// amifb_info.monitor as it was. It works on a copy because next_field writes into its text.
void check_monitor_cap() {
    char copy[sizeof monitor_cap];
    strncpy(copy, monitor_cap, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    char* place = copy;
    unsigned long vmin, vmax, hmin, hmax;
    if (!field_number(&place, &vmin) || !field_number(&place, &vmax)) return;
    if (!field_number(&place, &hmin) || !field_number(&place, &hmax)) return;
    // The products are compared rather than the plain numbers, so that one wrapping to zero or to
    // below the minimum is refused too.
    if (!vmin || vmax <= vmin || !(hmin * 1000) || hmax * 1000 <= hmin * 1000) return;
    if (vmax > 0xffff) return;   // the vertical limits are 16-bit
    amifb_info.monitor.v_min = u16(vmin);
    amifb_info.monitor.v_max = u16(vmax);
    amifb_info.monitor.h_min = u32(hmin * 1000);
    amifb_info.monitor.h_max = u32(hmax * 1000);
}

// Copies at most size - 1 characters and always ends the text.
void copy_cut(char* to, const char* from, unsigned size) {
    strncpy(to, from, size - 1);
    to[size - 1] = 0;
}

// Undoes what amifb_init has taken so far. Each resource is tested and then cleared, so this fits
// any stage of the start; the interrupt is not covered and has to be freed beforehand.
void shut_down() {
    if (chip_block) amiga_chip_free(chip_block), chip_block = nullptr;
    if (denise_region) __release_region(&iomem_resource, DENISE_REGION, DENISE_REGION_LENGTH), denise_region = nullptr;
    // Bit 15 is clear, so the bits given here are switched off: the DMA channels and the master
    // enable.
    custom_write(DMACON, 0x03ff);
}

void chipset_constants(u32 avail) {
    amifb_chipset& cs = amifb_cs;
    const char* name = "OCS";
    switch (amiga_chipset) {
    case CS_OCS:
    default:
        if (amiga_chipset != CS_OCS) {
            printk("Unknown graphics chipset, defaulting to OCS\n");
            name = "Unknown";
        }
        cs.kind = AMI_CHIPSET_OCS;
        cs.max_depth[0] = 0, cs.max_depth[1] = 4, cs.max_depth[2] = 6;
        cs.max_fmode = 0;
        cs.videomemory_size = 0x40000;
        break;
    case CS_ECS:
        name = "ECS";
        cs.kind = AMI_CHIPSET_ECS;
        cs.max_depth[0] = 2, cs.max_depth[1] = 4, cs.max_depth[2] = 6;
        cs.max_fmode = 0;
        // avail is unsigned, so avail - 0x4000 wraps when less than that is free: 0x1000 would
        // give 0xffffd000 and choose the larger size. The second test prevents that.
        cs.videomemory_size = avail - 0x4000 > 0x60000 && avail > 0x4000 ? 0xa0000 : 0x60000;
        break;
    case CS_AGA:
        name = "AGA";
        cs.kind = AMI_CHIPSET_AGA;
        cs.max_depth[0] = cs.max_depth[1] = cs.max_depth[2] = 8;
        cs.max_fmode = 2;
        cs.videomemory_size = avail - 0x4000 > 0xc0000 && avail > 0x4000 ? 0x140000 : 0xc0000;
        break;
    }
    strcpy(cs.name, "Amiga ");
    strcat(cs.name, name);
}

// An AGA machine gets vga70 whatever the vertical rate. The others follow the rate, and a laced
// mode is chosen only for ECS with AMBER_FF.
unsigned default_mode() {
    bool pal = amiga_vblank_rate() == 50;
    if (amiga_chipset == CS_AGA) return MODE_VGA70;
    if (amiga_chipset == CS_ECS && (amiga_hw_present & AMBER_FF)) return pal ? MODE_PAL_LACE : MODE_NTSC_LACE;
    return pal ? MODE_PAL : MODE_NTSC;
}

void set_pixclocks() {
    u32 e = amiga_eclock ? amiga_eclock : 709379;
    // This is 200000000000 / e within 32 bits: 781250000 * 256 would overflow, so quotient and
    // remainder are scaled apart. For e = 709379 they are 1101 and 223721, giving 281856 + 80 =
    // 281936, and the rounded clocks 35242, 70484 and 140968 picoseconds per pixel.
    u32 t = ((781250000u / e) * 256) + (((781250000u % e) * 256) / e);
    amifb_cs.pixclock[0] = (t + 4) / 8;
    amifb_cs.pixclock[1] = (t + 2) / 4;
    amifb_cs.pixclock[2] = (t + 1) / 2;
    // Tags 0 to 2 become the clocks just computed. A real clock is far above 2, so a second pass
    // would leave it alone.
    for (video_mode& m : amifb_modes)
        if (m.pixel_clock <= 2) m.pixel_clock = amifb_cs.pixclock[m.pixel_clock];
}

}

extern "C" {

// Cuts the text in place at the commas and skips empty words. A word that matches nothing else is
// taken as the mode, to be looked up in amifb_init, and the last such word wins.
int __init amifb_setup(char* options) {
    if (!options) return 0;
    char* rest = options;
    while (rest) {
        char* word = rest;
        char* comma = strchr(rest, ',');
        if (comma) *comma = 0, rest = comma + 1;
        else rest = nullptr;
        if (!*word) continue;
        if (!strcmp(word, "inverse")) {
            amifb_cs.inverse = 1;
            fb_invert_cmaps();
        } else if (!strcmp(word, "off")) {
            if (amiga_chipset == CS_ECS || amiga_chipset == CS_AGA) {
                custom_write(0x1c0, 113);     // HTOTAL
                custom_write(0x1c8, 223);     // VTOTAL
                custom_write(0x1dc, 0x4390);  // BEAMCON0
                custom_write(0x1c2, 116);     // HSSTOP
                custom_write(0x1de, 116);     // HSSTRT
                custom_write(0x1ca, 226);     // VSSTOP
                custom_write(0x1e0, 226);     // VSSTRT
                amiga_audio_min_period = 57;
            }
        } else if (!strcmp(word, "ilbm")) {
            amifb_cs.use_ilbm = 1;
        } else if (!strncmp(word, "monitorcap:", 11)) {
            copy_cut(monitor_cap, word + 11, sizeof monitor_cap);
        } else if (!strncmp(word, "font:", 5)) {
            copy_cut(amifb_info.font_name, word + 5, sizeof amifb_info.font_name);
        } else if (!strncmp(word, "fstart:", 7)) {
            amifb_cs.min_fstrt = u32(simple_strtoul(word + 7, nullptr, 0));
        } else {
            mode_option = word;
        }
    }
    if (amifb_cs.min_fstrt < 48) amifb_cs.min_fstrt = 48;
    if (monitor_cap[0]) check_monitor_cap();
    return 0;
}

int amifb_init() {
    if (!(amiga_hw_present & VIDEO)) return -ENXIO;
    denise_region = __request_region(&iomem_resource, DENISE_REGION, DENISE_REGION_LENGTH, "amifb [Denise/Lisa]");
    if (!denise_region) return -EBUSY;
    custom_write(DMACON, 0x03ff);
    if (!amifb_cs.min_fstrt) amifb_cs.min_fstrt = 192;
    u32 avail = u32(amiga_chip_avail());
    chipset_constants(avail);
    // On only while video_mode_find tries modes; it is off again before set_var gets the chosen
    // one.
    amifb_cs.round_down_bpp = 1;
    // Has to precede the search, as the table holds clock tags until then.
    set_pixclocks();
    if (!amifb_info.monitor.h_min) {
        amifb_info.monitor.h_min = 15000, amifb_info.monitor.h_max = 38000;
        amifb_info.monitor.v_min = 49, amifb_info.monitor.v_max = 90;
    }
    strncpy(amifb_info.mode_name, amifb_cs.name, sizeof amifb_info.mode_name - 1);
    amifb_info.device = 0xffff;
    amifb_info.ops = &amifb_ops;
    amifb_info.disp = &amifb_disp;
    amifb_info.switch_con = amifb_switch_con;
    amifb_info.updatevar = amifb_updatevar;
    amifb_info.blank = amifb_blank;
    amifb_info.changevar = nullptr;
    amifb_info.flags = 0;
    amifb_hw.cursor_state = -1;
    amifb_hw.flash_rate = 20;
    amifb_hw.flash_countdown = 1;
    amifb_hw.currcon = 0;

    fb_var_info var = {};
    // Chip RAM is not allocated yet, so on failure shut_down releases only the region and stops
    // the DMA.
    if (!video_mode_find(&var, &amifb_info, mode_option, amifb_modes, AMIFB_MODES, &amifb_modes[default_mode()], 4)) {
        shut_down();
        return -EINVAL;
    }
    amifb_cs.round_down_bpp = 0;

    // The 4095 spare bytes allow rounding up to a 4096-byte boundary: a block at 0x21234 starts
    // its video memory at 0x22000, and the areas behind it still fit.
    unsigned long block_bytes = amifb_cs.videomemory_size + AREAS_BYTES + 4095;
    chip_block = amiga_chip_alloc(block_bytes, "amifb [RAM]");
    if (!chip_block) panic("No Chip RAM for frame buffer");
    memset(chip_block, 0, block_bytes);
    u8* start = reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(chip_block) + 4095) & ~4095ul);
    u8* at = start + amifb_cs.videomemory_size;
    amifb_areas.sprite = reinterpret_cast<u16*>(at), at += AMIFB_SPRITE_BYTES;
    amifb_areas.dummy_sprite = reinterpret_cast<u16*>(at), at += 8;
    amifb_areas.init_list = reinterpret_cast<u32*>(at), at += AMIFB_INIT_BYTES;
    for (unsigned set = 0; set < 2; set++)
        for (unsigned frame = 0; frame < 2; frame++)
            amifb_areas.lists[set][frame] = reinterpret_cast<u32*>(at), at += AMIFB_LIST_BYTES;

    amifb_cs.videomemory_phys = u32(reinterpret_cast<unsigned long>(start)) - AMIGA_IO_BASE;
    // Only the video memory gets this mapping; the sprites and lists keep their addresses in
    // chip_block. If it fails, start serves for the video memory too.
    void* mapped = __ioremap(amifb_cs.videomemory_phys, amifb_cs.videomemory_size, 0x40);
    if (!mapped) {
        printk("amifb: WARNING! unable to map videomem cached writethrough\n");
        mapped = start;
    }
    amifb_cs.videomemory = static_cast<u8*>(mapped);

    memset(amifb_areas.dummy_sprite, 0, 8);
    // With bit 15 set the bits given are switched on: master enable, bit planes, copper, blitter
    // and sprites.
    custom_write(DMACON, 0x83e0);
    ami_init_copper();
    if (request_irq(IRQ_AMIGA_VERTB, amifb_vblank_handler, irqf_shared, "fb vertb handler", &amifb_live)) {
        shut_down();
        return -EBUSY;
    }
    amifb_info.ops->set_var(&var, -1, &amifb_info);
    if (register_framebuffer(&amifb_info) < 0) {
        // The interrupt goes first, since its handler could otherwise still run after shut_down
        // has freed the Chip RAM.
        free_irq(IRQ_AMIGA_VERTB, &amifb_live);
        shut_down();
        return -EINVAL;
    }
    printk("fb%d: %s frame buffer device, using %ldK of video memory\n", GET_FB_IDX(amifb_info.device),
           amifb_info.mode_name, long(amifb_cs.videomemory_size >> 10));
    return 0;
}

}
