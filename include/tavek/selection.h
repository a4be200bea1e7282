// Copy and paste on the consoles: the selection made through the console-control ioctl, its
// highlight and pointer, and the cell operations the screen devices share with it.
#pragma once
#include <tavek/types.h>

struct tty;
struct virtual_console;

extern "C" {
extern int selection_console;
extern int selection_start;
extern int selection_end;

int set_selection(unsigned long arg, tty* t, int from_user);
int paste_selection(tty* t);
void selection_clear();
int selection_load_word_table(unsigned long arg);
int selection_char_at(int offset);
void vc_invert_region(virtual_console* vc, int offset, int count, int viewed);
void vc_toggle_pointer(virtual_console* vc, int offset);

// The cell the software cursor covers, -1 when none is drawn.
extern int soft_cursor_saved;
void vc_draw_soft_cursor(virtual_console* vc);
int vc_glyph_at(unsigned n, int offset);
u16* vc_cell_address(unsigned n, unsigned index, int viewed);
u16 vc_cell_read(virtual_console* vc, const u16* address);
void vc_cell_write(virtual_console* vc, u16 value, u16* address);
void vc_get_cursor_xy(unsigned n, u8* xy);
void vc_set_cursor_xy(unsigned n, const u8* xy);
void vc_redraw_region(virtual_console* vc, u16* start, int count);
void vc_report_mouse(tty* t, int button, int column, int row);
int vc_mouse_report_mode();
}
