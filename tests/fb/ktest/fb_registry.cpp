// The frame-buffer registry and the colour-map routines: slots and their limit, the opens of
// the first registration, removal refusals, the old minor numbering, and the map copies,
// default maps and palette loops.
#include <tavek/ktest.h>
#include <tavek/fb.h>
#include <tavek/fbcon.h>
#include <tavek/fbgen.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/console_struct.h>
#include <tavek/tty.h>
#include <tavek/sched.h>

KTEST_OWN_BOOT(fb_registry);

namespace {

int opens_with_user0, opens_with_user1;
int counting_open(fb_info*, int user) {
    (user ? opens_with_user1 : opens_with_user0)++;
    return 0;
}
int no_fix(fb_fix_info*, int, fb_info*) { return -ENODEV; }
int no_var(fb_var_info*, int, fb_info*) { return -ENODEV; }
int no_cmap(fb_cmap*, int, int, fb_info*) { return -ENODEV; }
constexpr fb_ops counting_ops = {.open = counting_open, .get_fix = no_fix, .get_var = no_var,
                                 .set_var = no_var, .get_cmap = no_cmap, .set_cmap = no_cmap};
fb_info infos[FB_MAX + 1];

int registers;
int setcolreg_16(unsigned regno, unsigned, unsigned, unsigned, unsigned, fb_info*) {
    if (regno >= 16) return 1;
    registers++;
    return 0;
}
unsigned palette_red[16];
int getcolreg_16(unsigned regno, unsigned* r, unsigned* g, unsigned* b, unsigned* t, fb_info*) {
    if (regno >= 16) return 1;
    *r = palette_red[regno] | 0xabc0000;  // only the low 16 bits count
    *g = *b = *t = 0;
    return 0;
}

}

KTEST(fb_registry, slots_limit_opens_and_removal) {
    for (fb_info& info : infos) {
        memset(&info, 0, sizeof info);
        info.ops = &counting_ops;
    }
    for (int i = 0; i < FB_MAX; i++) KT_EXPECT_EQ(register_framebuffer(&infos[i]), 0);
    KT_EXPECT_EQ(infos[3].device, 0x1d03);
    // All 63 consoles map to slot 0, so its first registration opened it 63 times.
    KT_EXPECT_EQ(opens_with_user0, 63);
    KT_EXPECT_EQ(register_framebuffer(&infos[FB_MAX]), -ENXIO);
    KT_EXPECT_EQ(num_registered_fb, FB_MAX);

    KT_EXPECT_EQ(unregister_framebuffer(&infos[0]), -EBUSY);
    KT_EXPECT_EQ(unregister_framebuffer(&infos[5]), 0);
    KT_EXPECT_EQ(unregister_framebuffer(&infos[5]), -EINVAL);
    KT_EXPECT(registered_fb[5] == nullptr);
    KT_EXPECT_EQ(register_framebuffer(&infos[FB_MAX]), 0);
    KT_EXPECT(registered_fb[5] == &infos[FB_MAX]);

    // With the consoles elsewhere slot 0 can go, and the next registration takes it again
    // without opening it a second time.
    for (s8& slot : console_fb_map) slot = 1;
    KT_EXPECT_EQ(unregister_framebuffer(&infos[0]), 0);
    opens_with_user0 = 0;
    KT_EXPECT_EQ(register_framebuffer(&infos[0]), 0);
    KT_EXPECT_EQ(infos[0].device, 0x1d00);
    KT_EXPECT_EQ(opens_with_user0, 0);
    for (s8& slot : console_fb_map) slot = 0;

    // The old numbering: 32 minors a device.
    KT_EXPECT_EQ(GET_FB_IDX(0x1d00 | 37), 1);
    KT_EXPECT_EQ(GET_FB_IDX(0x1d00 | 40), 1);
    KT_EXPECT_EQ(GET_FB_IDX(0x1d00 | 255), 7);
    KT_EXPECT_EQ(GET_FB_IDX(0x1d00 | 31), 31);
    infos[1].display_fg = nullptr;
    KT_EXPECT_EQ(fb_current_console(&infos[1]), -1);
}

// A process on a console tty asks about a board: its own console only when that console is
// on the board, else the one the board shows.
KTEST(fb_registry, current_console_of_a_board) {
    static virtual_console shown;
    static tty on_console;
    shown.vc_num = 4;
    fb_info board = {};
    board.device = u16(FB_MAJOR << 8 | 1);
    board.display_fg = &shown;
    on_console.driver.type = TTY_DRIVER_TYPE_CONSOLE;
    on_console.device = mkdev(4, 3);  // console 2
    tty* saved = current->tty;
    current->tty = &on_console;
    console_fb_map[2] = 0;
    KT_EXPECT_EQ(fb_current_console(&board), 4);
    console_fb_map[2] = 1;
    KT_EXPECT_EQ(fb_current_console(&board), 2);
    on_console.device = mkdev(4, 0);  // the foreground console's own tty
    KT_EXPECT_EQ(fb_current_console(&board), 4);
    console_fb_map[2] = 0;
    current->tty = saved;
}

KTEST(fb_registry, colour_maps) {
    fb_cmap big = {}, small = {};
    KT_EXPECT_EQ(fb_alloc_cmap(&big, 16, 0), 0);
    for (int i = 0; i < 16; i++) big.red[i] = u16(0x100 + i);
    KT_EXPECT_EQ(fb_alloc_cmap(&small, 4, 1), 0);
    small.start = 14;
    fb_copy_cmap(&big, &small, CMAP_KERNEL_TO_KERNEL);
    KT_EXPECT_EQ(small.red[0], 0x10e);
    KT_EXPECT_EQ(small.red[1], 0x10f);
    KT_EXPECT_EQ(small.red[2], 0x5555);  // the default grey stays
    // A source that ends before the destination starts copies nothing.
    small.start = 40;
    small.red[0] = 7;
    fb_copy_cmap(&big, &small, CMAP_KERNEL_TO_KERNEL);
    KT_EXPECT_EQ(small.red[0], 7);
    // A source start near 2^32 lies past a destination at 0: nothing lands before its arrays.
    u16 guard[3][32] = {};
    fb_cmap inside = {0, 16, guard[0] + 16, guard[1] + 16, guard[2] + 16, nullptr};
    const u32 far_starts[] = {0xfffffff0u, 0x80000000u, 0xffffffffu};
    for (u32 far : far_starts) {
        big.start = far;
        fb_copy_cmap(&big, &inside, CMAP_KERNEL_TO_KERNEL);
        bool untouched = true;
        for (auto& a : guard)
            for (u16 v : a) untouched = untouched && !v;
        KT_EXPECT(untouched);
    }
    big.start = 0;

    // The same length keeps the arrays and brings the default colours back.
    u16* kept = big.red;
    big.start = 9;
    KT_EXPECT_EQ(fb_alloc_cmap(&big, 16, 0), 0);
    KT_EXPECT(big.red == kept);
    KT_EXPECT_EQ(big.start, 0);
    KT_EXPECT_EQ(big.red[6], 0xaaaa);
    KT_EXPECT_EQ(big.green[6], 0x5555);
    KT_EXPECT_EQ(big.blue[6], 0);
    KT_EXPECT_EQ(fb_alloc_cmap(&big, 0, 0), 0);
    KT_EXPECT(big.red == nullptr && big.length == 0);

    KT_EXPECT(fb_default_cmap(64) == fb_default_cmap(256));
    KT_EXPECT_EQ(fb_default_cmap(64)->length, 16);
    KT_EXPECT_EQ(fb_default_cmap(3)->length, 4);
    KT_EXPECT_EQ(fb_default_cmap(1)->length, 2);

    fb_cmap wide = {};
    KT_EXPECT_EQ(fb_alloc_cmap(&wide, 256, 0), 0);
    KT_EXPECT_EQ(wide.red[200], 0);  // past the default colours: black
    registers = 0;
    KT_EXPECT_EQ(fb_set_cmap(&wide, 1, setcolreg_16, nullptr), 0);
    KT_EXPECT_EQ(registers, 16);
    for (unsigned i = 0; i < 16; i++) palette_red[i] = 0x1000 + i;
    KT_EXPECT_EQ(fb_get_cmap(&wide, 1, getcolreg_16, nullptr), 0);
    KT_EXPECT_EQ(wide.red[15], 0x100f);
    KT_EXPECT_EQ(wide.red[16], 0);
    wide.start = 0x80000000u;
    KT_EXPECT_EQ(fb_get_cmap(&wide, 1, getcolreg_16, nullptr), -EINVAL);
    KT_EXPECT_EQ(fb_set_cmap(&wide, 1, setcolreg_16, nullptr), -EINVAL);
    fb_alloc_cmap(&wide, 0, 0);
    fb_alloc_cmap(&small, 0, 0);

    fb_invert_cmaps();
    const int sizes[] = {2, 4, 8, 16};
    for (int n : sizes) {
        const fb_cmap* m = fb_default_cmap(n);
        KT_EXPECT_EQ(m->red[0], 0xffff);
        KT_EXPECT_EQ(m->green[0], 0xffff);
        KT_EXPECT_EQ(m->blue[0], 0xffff);
    }
    fb_invert_cmaps();
    KT_EXPECT_EQ(fb_default_cmap(16)->red[15], 0xffff);
    KT_EXPECT_EQ(fb_default_cmap(16)->red[0], 0);
}

namespace {

// A board on the generic layer whose parameters are the mode itself; it counts what reaches it.
struct counted_board {
    fbgen_info gen;
    int programmed;
    unsigned palette_writes;
};
counted_board* board_of(fbgen_info* g) { return reinterpret_cast<counted_board*>(g); }
int take_var(const fb_var_info* var, void* par, fbgen_info*) {
    memcpy(par, var, sizeof *var);
    return 0;
}
int give_var(fb_var_info* var, const void* par, fbgen_info*) {
    memcpy(var, par, sizeof *var);
    return 0;
}
int plain_fix(fb_fix_info*, const void*, fbgen_info*) { return 0; }
void no_par(void* par, fbgen_info*) { memset(par, 0, sizeof(fb_var_info)); }
void count_par(const void*, fbgen_info* g) { board_of(g)->programmed++; }
int read_reg(unsigned, unsigned* r, unsigned* g, unsigned* b, unsigned* t, fb_info*) {
    *r = *g = *b = *t = 0;
    return 0;
}
int count_reg(unsigned regno, unsigned, unsigned, unsigned, unsigned, fb_info* info) {
    if (regno > 255) return 1;
    board_of(reinterpret_cast<fbgen_info*>(info))->palette_writes++;
    return 0;
}
void no_disp(const void*, display*, fbgen_info*) {}
constexpr fbgen_hw_switch counted_hw = {.encode_fix = plain_fix, .decode_var = take_var, .encode_var = give_var,
                                        .get_par = no_par, .set_par = count_par, .getcolreg = read_reg,
                                        .setcolreg = count_reg, .set_disp = no_disp};

}  // namespace

// Two boards on the generic layer: a switch on one leaves the other's current console alone, so
// its console still programs its own hardware and palette.
KTEST(fb_registry, each_generic_board_keeps_its_current_console) {
    static counted_board a, b;
    a.gen.hw = b.gen.hw = &counted_hw;
    a.gen.par_size = b.gen.par_size = sizeof(fb_var_info);
    display saved0 = fb_display[0], saved7 = fb_display[7];
    fb_display[7].fb = &a.gen.info;
    fb_display[7].cmap = fb_cmap{};
    KT_EXPECT_EQ(fbgen_switch(7, &a.gen.info), 0);
    KT_EXPECT_EQ(a.programmed, 1);
    KT_EXPECT_EQ(a.gen.current_console, 7);
    KT_EXPECT_EQ(b.gen.current_console, 0);
    fb_var_info same = fb_display[0].var;
    same.activate = FB_ACTIVATE_NOW;
    KT_EXPECT_EQ(fbgen_set_var(&same, 0, &b.gen.info), 0);
    KT_EXPECT_EQ(b.programmed, 1);
    u16 v = 0xffff;
    fb_cmap one = {3, 1, &v, &v, &v, nullptr};
    unsigned before = b.palette_writes;
    KT_EXPECT_EQ(fbgen_set_cmap(&one, 1, 0, &b.gen.info), 0);
    KT_EXPECT_EQ(b.palette_writes, before + 1);
    KT_EXPECT_EQ(a.programmed, 1);
    if (!saved0.cmap.length) fb_alloc_cmap(&fb_display[0].cmap, 0, 0);
    fb_display[0] = saved0;
    fb_display[7] = saved7;
}
