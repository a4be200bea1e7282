// The generic frame-buffer operations. Console -1 is the state the hardware has now: for the
// colour maps that is the palette itself, never an entry of the console table.
#include <tavek/fbgen.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

// The cast holds only while the fb_info sits at the very start of fbgen_info; the entry points
// that receive an fb_info rely on that.
fbgen_info* gen(fb_info* info) { return reinterpret_cast<fbgen_info*>(info); }

bool console_ok(int con) { return con >= 0 && con < FB_CONSOLES; }

// A number outside the console table counts as current, so its requests go to the hardware: with
// console 2 shown, -1 and 2 give true and 3 gives false.
bool is_current(int con, const fbgen_info* g) { return !console_ok(con) || con == g->current_console; }

const fb_cmap* default_map(const display* p) { return fb_default_cmap(p->var.bits_per_pixel == 16 ? 64 : 256); }

int map_length(const display* p) { return p->var.bits_per_pixel == 16 ? 64 : 256; }

// The parameters of console con: the hardware's for -1, else decoded from its mode.
int par_of(int con, u8* par, fbgen_info* g) {
    if (!console_ok(con)) {
        g->hw->get_par(par, g);
        return 0;
    }
    return g->hw->decode_var(&fb_display[con].var, par, g);
}

}  // namespace

extern "C" {

int fbgen_get_fix(fb_fix_info* fix, int con, fb_info* info) {
    fbgen_info* g = gen(info);
    // Raw storage for the driver's own parameter record, which must fit in FBGEN_PAR_MAX bytes and
    // need no more than 8-byte alignment.
    alignas(8) u8 par[FBGEN_PAR_MAX];
    if (int r = par_of(con, par, g)) return r;
    *fix = fb_fix_info{};
    return g->hw->encode_fix(fix, par, g);
}

int fbgen_get_var(fb_var_info* var, int con, fb_info* info) {
    fbgen_info* g = gen(info);
    if (!console_ok(con)) {
        alignas(8) u8 par[FBGEN_PAR_MAX];
        g->hw->get_par(par, g);
        g->hw->encode_var(var, par, g);
    } else {
        *var = fb_display[con].var;
    }
    return 0;
}

// Decoding comes first, so a refused mode returns before the hardware is touched. The final encode
// writes back what the parameters really describe, and the caller must expect its record to change
// even when nothing was activated.
int fbgen_do_set_var(fb_var_info* var, int active, fbgen_info* g) {
    alignas(8) u8 par[FBGEN_PAR_MAX];
    if (int r = g->hw->decode_var(var, par, g)) return r;
    if ((var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW && active) g->hw->set_par(par, g);
    // Kept across encode_var, which may rewrite the whole record; fbgen_set_var tests these bits
    // again after the return.
    u32 activate = var->activate;
    g->hw->encode_var(var, par, g);
    var->activate = activate;
    return 0;
}

int fbgen_set_var(fb_var_info* var, int con, fb_info* info) {
    fbgen_info* g = gen(info);
    if (int r = fbgen_do_set_var(var, is_current(con, g), g)) return r;
    if ((var->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_NOW && console_ok(con)) {
        display* p = &fb_display[con];
        // This is a reference to the stored mode, not a copy, so the comparison has to be finished
        // before the new mode is assigned.
        const fb_var_info& o = p->var;
        auto same = [](const fb_bit_field& a, const fb_bit_field& b) {
            return a.offset == b.offset && a.length == b.length && a.msb_right == b.msb_right;
        };
        bool changed = o.res_x != var->res_x || o.res_y != var->res_y || o.virtual_x != var->virtual_x ||
                       o.virtual_y != var->virtual_y || o.bits_per_pixel != var->bits_per_pixel ||
                       !same(o.red, var->red) || !same(o.green, var->green) || !same(o.blue, var->blue) ||
                       o.offset_y != var->offset_y;
        // The activate bits are stored as well. They passed the test for FB_ACTIVATE_NOW, so
        // fbgen_switch can later hand this record to fbgen_do_set_var and have the hardware
        // programmed.
        p->var = *var;
        if (changed) {
            // fbgen_set_disp decodes the stored mode, so it must follow the assignment. The
            // zero-length request then drops the console's own colours, and fbgen_install_cmap
            // falls back to the default map for the new depth.
            fbgen_set_disp(con, g);
            if (info->changevar) info->changevar(con);
            if (int r = fb_alloc_cmap(&p->cmap, 0, 0)) return r;
            fbgen_install_cmap(con, g);
        }
    }
    var->activate = 0;
    return 0;
}

int fbgen_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    fbgen_info* g = gen(info);
    // Console -1 has to leave here, because the next line indexes the console table.
    if (is_current(con, g)) return fb_get_cmap(cmap, kspc, g->hw->getcolreg, info);
    const display* p = &fb_display[con];
    fb_copy_cmap(p->cmap.length ? &p->cmap : default_map(p), cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_TO_USER);
    return 0;
}

int fbgen_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info) {
    fbgen_info* g = gen(info);
    if (console_ok(con)) {
        display* p = &fb_display[con];
        // Allocated even for the current console, whose colours go only to the hardware below:
        // fbgen_switch saves the palette only into a map that has a length.
        if (!p->cmap.length)
            if (int r = fb_alloc_cmap(&p->cmap, map_length(p), 0)) return r;
    }
    if (is_current(con, g)) return fb_set_cmap(cmap, kspc, g->hw->setcolreg, info);
    fb_copy_cmap(cmap, &fb_display[con].cmap, kspc ? CMAP_KERNEL_TO_KERNEL : CMAP_FROM_USER);
    return 0;
}

int fbgen_pan_display(fb_var_info* var, int con, fb_info* info) {
    fbgen_info* g = gen(info);
    // The window must stay inside the mode it pans: the console's, or the hardware's own.
    fb_var_info now;
    if (console_ok(con)) now = fb_display[con].var;
    else fbgen_get_var(&now, -1, info);
    // The sums are taken in 64 bits, since an offset of 0xffffffff plus 640 would wrap to 639 and
    // pass. With 480 visible lines of 960, offset_y may be 480 but not 481.
    if (u64(var->offset_x) + now.res_x > now.virtual_x || u64(var->offset_y) + now.res_y > now.virtual_y)
        return -EINVAL;
    if (is_current(con, g)) {
        if (!g->hw->pan_display) return -EINVAL;
        if (int r = g->hw->pan_display(var, g)) return r;
    }
    // Stored only after the hardware has accepted the move; for a console that is not current this
    // is the whole effect. Of vmode, only the wrap bit is taken from the caller.
    if (console_ok(con)) {
        fb_var_info& v = fb_display[con].var;
        v.offset_x = var->offset_x;
        v.offset_y = var->offset_y;
        v.vmode = (v.vmode & ~u32(FB_VMODE_YWRAP)) | (var->vmode & FB_VMODE_YWRAP);
    }
    return 0;
}

void fbgen_set_disp(int con, fbgen_info* g) {
    display* p = console_ok(con) ? &fb_display[con] : g->info.disp;
    alignas(8) u8 par[FBGEN_PAR_MAX];
    if (!console_ok(con)) g->hw->get_par(par, g);
    else if (g->hw->decode_var(&p->var, par, g)) return;
    fb_fix_info fix{};
    g->hw->encode_fix(&fix, par, g);
    p->visual = int(fix.visual);
    p->type = int(fix.type);
    p->type_aux = int(fix.type_aux);
    p->ypan_step = fix.ypan_step;
    p->ywrap_step = fix.ywrap_step;
    p->line_length = fix.line_length;
    // Without a blank hook, blanking still works where there is a palette to turn black, as
    // fbgen_blank does.
    p->can_soft_blank = g->hw->blank || fix.visual == FB_VISUAL_PSEUDOCOLOR || fix.visual == FB_VISUAL_DIRECTCOLOR;
    // The hook runs after the fields above are filled, so it can read or replace them; inverse is
    // set afterwards and is not its to decide.
    g->hw->set_disp(par, p, g);
    p->inverse = fix.visual == FB_VISUAL_MONO01;
}

void fbgen_install_cmap(int con, fbgen_info* g) {
    if (con != g->current_console || !console_ok(con)) return;
    const display* p = &fb_display[con];
    fb_set_cmap(const_cast<fb_cmap*>(p->cmap.length ? &p->cmap : default_map(p)), 1, g->hw->setcolreg, &g->info);
}

int fbgen_update_var(int con, fb_info* info) {
    fbgen_info* g = gen(info);
    // A driver that cannot pan gets success here, while fbgen_pan_display reports -EINVAL for the
    // current console.
    if (!g->hw->pan_display || !console_ok(con)) return 0;
    return g->hw->pan_display(&fb_display[con].var, g);
}

int fbgen_switch(int con, fb_info* info) {
    fbgen_info* g = gen(info);
    // The palette belongs to the previous console only when that console was on this board.
    display* old = &fb_display[g->current_console];
    // Must come before the mode change and before current_console moves on, while the palette
    // still holds the old console's colours.
    if (old->cmap.length && old->fb == info) fb_get_cmap(&old->cmap, 1, g->hw->getcolreg, info);
    fbgen_do_set_var(&fb_display[con].var, 1, g);
    // Set before the install, which returns at once for a console that is not current.
    g->current_console = con;
    fbgen_install_cmap(con, g);
    return 0;
}

void fbgen_blank(int mode, fb_info* info) {
    fbgen_info* g = gen(info);
    // A hook that returns 0 has done the work; a missing hook or a nonzero result falls through to
    // the palette.
    if (g->hw->blank && !g->hw->blank(mode, g)) return;
    if (mode) {
        u16 black[16] = {};
        // One zeroed array serves as red, green and blue for entries 0 to 15; higher entries keep
        // their colours.
        fb_cmap map = {0, 16, black, black, black, nullptr};
        fb_set_cmap(&map, 1, g->hw->setcolreg, info);
    } else {
        fbgen_install_cmap(g->current_console, g);
    }
}

}  // extern "C"
