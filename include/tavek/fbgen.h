// The generic frame-buffer operations: per-console bookkeeping of modes and colour maps over
// a driver's hardware switch, for drivers whose chips take a parameter record of their own.
#pragma once
#include <tavek/fb.h>

struct fbgen_info;

struct fbgen_hw_switch {
    int (*detect)();
    int (*encode_fix)(fb_fix_info* fix, const void* par, fbgen_info* info);
    int (*decode_var)(const fb_var_info* var, void* par, fbgen_info* info);
    int (*encode_var)(fb_var_info* var, const void* par, fbgen_info* info);
    void (*get_par)(void* par, fbgen_info* info);
    void (*set_par)(const void* par, fbgen_info* info);
    fb_getcolreg_fn getcolreg;
    fb_setcolreg_fn setcolreg;
    int (*pan_display)(const fb_var_info* var, fbgen_info* info);
    int (*blank)(int mode, fbgen_info* info);
    void (*set_disp)(const void* par, display* disp, fbgen_info* info);
};

struct fbgen_info {
    fb_info info;
    u32 par_size;
    const fbgen_hw_switch* hw;
    // The console whose mode and palette this board's hardware holds.
    int current_console;
};

// The largest parameter record the generic routines keep on the stack.
constexpr u32 FBGEN_PAR_MAX = 384;

extern "C" {
int fbgen_get_fix(fb_fix_info* fix, int con, fb_info* info);
int fbgen_get_var(fb_var_info* var, int con, fb_info* info);
int fbgen_set_var(fb_var_info* var, int con, fb_info* info);
int fbgen_get_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info);
int fbgen_set_cmap(fb_cmap* cmap, int kspc, int con, fb_info* info);
int fbgen_pan_display(fb_var_info* var, int con, fb_info* info);
int fbgen_do_set_var(fb_var_info* var, int active, fbgen_info* info);
void fbgen_set_disp(int con, fbgen_info* info);
void fbgen_install_cmap(int con, fbgen_info* info);
int fbgen_update_var(int con, fb_info* info);
int fbgen_switch(int con, fb_info* info);
void fbgen_blank(int mode, fb_info* info);
}
