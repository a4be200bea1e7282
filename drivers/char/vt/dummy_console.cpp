// The drawing driver bound before any display exists: consoles keep their text in their
// buffers and nothing is drawn.
#include <tavek/console_struct.h>

namespace {

// Fills every hook of the console switch named here with a function that draws nothing; only the
// init hook changes a console, giving it colour support and a size of 80 by 25.
const char* dummy_startup() { return "dummy device"; }

// On first initialisation the size is written straight into the fields. Later the console may have
// another size, so the change goes through vc_resize, which takes the 25 rows before the 80
// columns.
void dummy_init(virtual_console* vc, int first) {
    vc->vc_can_do_color = 1;
    if (first) {
        vc->vc_cols = 80;
        vc->vc_rows = 25;
    } else {
        vc_resize(25, 80, vc->vc_num, vc->vc_num);
    }
}

// The hooks that return a value report 0.
void dummy_deinit(virtual_console*) {}
void dummy_clear(virtual_console*, int, int, int, int) {}
void dummy_putc(virtual_console*, int, int, int) {}
void dummy_putcs(virtual_console*, const u16*, int, int, int) {}
void dummy_cursor(virtual_console*, int) {}
int dummy_scroll(virtual_console*, int, int, int, int) { return 0; }
void dummy_bmove(virtual_console*, int, int, int, int, int, int) {}
int dummy_switch(virtual_console*) { return 0; }
int dummy_blank(virtual_console*, int) { return 0; }
int dummy_set_palette(virtual_console*, const u8*) { return 0; }
int dummy_scrolldelta(virtual_console*, int) { return 0; }

}

extern "C" constinit const console_switch dummy_console = {
    .con_startup = dummy_startup,
    .con_init = dummy_init,
    .con_deinit = dummy_deinit,
    .con_clear = dummy_clear,
    .con_putc = dummy_putc,
    .con_putcs = dummy_putcs,
    .con_cursor = dummy_cursor,
    .con_scroll = dummy_scroll,
    .con_bmove = dummy_bmove,
    .con_switch = dummy_switch,
    .con_blank = dummy_blank,
    .con_set_palette = dummy_set_palette,
    .con_scrolldelta = dummy_scrolldelta,
};
