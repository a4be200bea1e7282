// The A2232 driver against board memory played by the test: the rate codes of both
// crystals, the line parameters a settings change leaves for the board program, the output
// count across the ring's wrap, and the vertical-blank poll's input, output and carrier work.
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/mm.h>
#include <tavek/tty.h>
#include "drivers/char/serial/a2232.h"

namespace {

alignas(4) u8 board[0x4000];
char received[64];
int received_len;

void record(tty*, const u8* cp, const char*, int count) {
    for (int i = 0; i < count && received_len < int(sizeof received); i++) received[received_len++] = char(cp[i]);
}

// One port (board 0, port 3) on the fake board, with a terminal record that takes its input.
struct fixture {
    tty t;
    struct termios settings;
    a2232_port* p = &a2232_ports[3];
    explicit fixture(u32 cflag = B9600 | CS8 | CREAD | CLOCAL) {
        memset(board, 0, sizeof board);
        received_len = 0;
        a2232_board_mem[0] = u32(reinterpret_cast<unsigned long>(board));
        a2232_num_boards = 1;
        memset(&t, 0, sizeof t);
        settings = tty_std_termios;
        settings.c_cflag = cflag;
        t.termios = &settings;
        t.low_latency = 1;
        t.ldisc.receive_buf = record;
        t.flip.char_buf_ptr = t.flip.char_buf;
        t.flip.flag_buf_ptr = t.flip.flag_buf;
        init_waitqueue_head(&t.write_wait);
        memset(p, 0, sizeof *p);
        p->gs.rd = &a2232_board_operations;
        p->gs.tty = &t;
        p->which_a2232 = 0;
        p->which_port_on_a2232 = 3;
        init_waitqueue_head(&p->gs.open_wait);
        t.driver_data = p;
    }
    ~fixture() {
        a2232_num_boards = 0;
        if (p->gs.xmit_buf) free_page((unsigned long)p->gs.xmit_buf);
        memset(p, 0, sizeof *p);
    }
    u8 status(u32 field) { return board[12 * 3 + field]; }
    void set_status(u32 field, u8 v) { board[12 * 3 + field] = v; }
    int apply(int rate, u32 cflag, u32 iflag = 0) {
        settings.c_cflag = cflag;
        settings.c_iflag = iflag;
        p->gs.baud = rate;
        return p->gs.rd->set_real_termios(&p->gs);
    }
};

}

KTEST(a2232, rate_codes_of_both_crystals) {
    struct { int rate, normal, turbo; } cases[] = {
        {50, 1, -1},   {134, 4, -1}, {150, 5, 2},    {200, -1, -1},  {1200, 8, 7},
        {2400, 10, 8}, {9600, 14, 12}, {19200, 15, 14}, {38400, -1, 15}, {57600, -1, -1}, {12345, -1, -1},
    };
    for (auto& c : cases) {
        KT_EXPECT_EQ(a2232_rate_code(c.rate, false), c.normal);
        KT_EXPECT_EQ(a2232_rate_code(c.rate, true), c.turbo);
    }
}

KTEST(a2232, settings_leave_line_parameters_for_the_board) {
    fixture x;
    board[A2232_OSCILLATOR] = 1;
    struct { int rate; u32 cflag; u32 iflag; u8 param, command, flow; } cases[] = {
        {9600, B9600 | CS8 | CREAD, 0, 0x1e, 0x0b, 0},
        {38400, B38400 | CS8 | CREAD, 0, 0x1e, 0x0b, 0},             // no code: 14 instead
        {1200, CS8 | PARENB | CREAD, IXOFF, 0x18, 0x6b, 1},          // even parity
        {2400, 0x200 | PARENB | PARODD | CREAD, 0, 0x3a, 0x2b, 0},  // 7 bits, odd
        {300, 0x000 | CSTOPB | CREAD, 0, 0x76, 0x0b, 0},             // 5 bits, one stop bit only
        {50, 0x100 | CREAD, 0, 0x51, 0x0b, 0},                       // 6 bits
    };
    for (auto& c : cases) {
        x.set_status(A2232_SETUP, 0);
        x.set_status(A2232_OUT_DISABLE, 0xff);
        KT_EXPECT_EQ(x.apply(c.rate, c.cflag, c.iflag), 0);
        KT_EXPECT_EQ(int(x.status(A2232_PARAM)), int(c.param));
        KT_EXPECT_EQ(int(x.status(A2232_COMMAND)), int(c.command));
        KT_EXPECT_EQ(int(x.status(A2232_SOFT_FLOW)), int(c.flow));
        KT_EXPECT_EQ(int(x.status(A2232_SETUP)), 0xff);
        KT_EXPECT_EQ(int(x.status(A2232_OUT_DISABLE)), 0);
    }
    // The turbo crystal has a code for 38400.
    board[A2232_OSCILLATOR] = 2;
    x.apply(38400, B38400 | CS8 | CREAD);
    KT_EXPECT_EQ(int(x.status(A2232_PARAM)), 0x1f);
    // Carrier watching follows CLOCAL.
    KT_EXPECT(x.p->gs.flags & ASYNC_CHECK_CD);
    x.apply(9600, B9600 | CS8 | CREAD | CLOCAL);
    KT_EXPECT(!(x.p->gs.flags & ASYNC_CHECK_CD));
    // Rate 0 drops the line and discards pending output.
    x.set_status(A2232_OUT_FLUSH, 0);
    x.apply(0, CS8 | CREAD);
    KT_EXPECT_EQ(int(x.status(A2232_COMMAND)), 0x02);
    KT_EXPECT_EQ(int(x.status(A2232_OUT_FLUSH)), 0xff);
}

KTEST(a2232, output_count_survives_the_ring_wrap) {
    fixture x;
    x.set_status(A2232_OUT_HEAD, 5);
    x.set_status(A2232_OUT_TAIL, 250);
    KT_EXPECT_EQ(x.p->gs.rd->chars_in_buffer(&x.p->gs), 11);
    x.set_status(A2232_OUT_HEAD, 250);
    KT_EXPECT_EQ(x.p->gs.rd->chars_in_buffer(&x.p->gs), 0);
    x.p->gs.rd->disable_tx_ints(&x.p->gs);
    KT_EXPECT_EQ(int(x.status(A2232_OUT_DISABLE)), 0xff);
    x.p->gs.rd->enable_tx_ints(&x.p->gs);
    KT_EXPECT_EQ(int(x.status(A2232_OUT_DISABLE)), 0);
    // The shut-down of a hang-up-on-close line drops it.
    x.settings.c_cflag |= HUPCL;
    x.p->gs.flags |= GS_ACTIVE;
    x.p->gs.rd->shutdown_port(&x.p->gs);
    KT_EXPECT(!(x.p->gs.flags & GS_ACTIVE));
    KT_EXPECT_EQ(int(x.status(A2232_COMMAND)) & 0x0f, 0x02);
}

// With input flow control on, the board program stops output at an XOFF by writing the
// flow-control byte (1) into the output disable; every write starts output through
// enable_tx_ints, which cleared it, so the far end's XOFF held only until the next write.
KTEST(a2232, a_write_undid_the_boards_xoff) {
    fixture x;
    struct { u8 before, after; } cases[] = {{0xff, 0}, {0, 0}, {1, 1}};
    for (auto& c : cases) {
        x.set_status(A2232_OUT_DISABLE, c.before);
        x.p->gs.rd->enable_tx_ints(&x.p->gs);
        KT_EXPECT_EQ(int(x.status(A2232_OUT_DISABLE)), int(c.after));
        KT_EXPECT(x.p->gs.flags & GS_TX_INTEN);
    }
}

KTEST(a2232, poll_moves_input_output_and_carrier) {
    fixture x;
    gs_port* g = &x.p->gs;
    g->xmit_buf = reinterpret_cast<u8*>(get_zeroed_page(gfp_kernel));
    KT_EXPECT(g->xmit_buf != nullptr);
    if (!g->xmit_buf) return;
    g->flags |= GS_ACTIVE;
    // Input: a character, a break event, another character, an entry of no known type.
    const u8 types[] = {0, 1, 0, 7}, data[] = {'a', 1, 'b', 'z'};
    for (int i = 0; i < 4; i++) {
        board[A2232_IN_TYPE + 0x100 * 3 + u8(254 + i)] = types[i];
        board[A2232_IN_DATA + 0x100 * 3 + u8(254 + i)] = data[i];
    }
    x.set_status(A2232_IN_TAIL, 254);
    x.set_status(A2232_IN_HEAD, 2);
    // Output: 300 bytes waiting, the board's ring empty at position 10.
    for (int i = 0; i < 300; i++) g->xmit_buf[i] = u8(i);
    g->xmit_cnt = 300;
    g->xmit_head = 300;
    x.set_status(A2232_OUT_HEAD, 10);
    x.set_status(A2232_OUT_TAIL, 10);
    a2232_vbl_interrupt(0, a2232_ports, nullptr);
    KT_EXPECT_EQ(received_len, 2);
    KT_EXPECT(received_len == 2 && received[0] == 'a' && received[1] == 'b');
    KT_EXPECT_EQ(int(x.status(A2232_IN_TAIL)), 2);
    KT_EXPECT_EQ(int(x.status(A2232_OUT_HEAD)), 9);   // one place stays free
    KT_EXPECT_EQ(g->xmit_cnt, 300 - 255);
    KT_EXPECT_EQ(int(board[A2232_OUT_RING + 0x100 * 3 + 10]), 0);
    KT_EXPECT_EQ(int(board[A2232_OUT_RING + 0x100 * 3 + 9 - 1]), 254);
    // Nothing moves while the board has not taken any.
    a2232_vbl_interrupt(0, a2232_ports, nullptr);
    KT_EXPECT_EQ(g->xmit_cnt, 45);
    // Input waits while throttled.
    x.set_status(A2232_IN_HEAD, 3);
    board[A2232_IN_TYPE + 0x100 * 3 + 2] = 0;
    board[A2232_IN_DATA + 0x100 * 3 + 2] = 'c';
    a2232_throttle(&x.t);
    a2232_vbl_interrupt(0, a2232_ports, nullptr);
    KT_EXPECT_EQ(int(x.status(A2232_IN_TAIL)), 2);
    a2232_unthrottle(&x.t);
    a2232_vbl_interrupt(0, a2232_ports, nullptr);
    KT_EXPECT_EQ(int(x.status(A2232_IN_TAIL)), 3);
    KT_EXPECT_EQ(received_len, 3);
    // Carrier: port 3 loses it, then port 3 gets it back; the port does not watch it.
    KT_EXPECT_EQ(int(x.p->cd_status), 0);   // the fixture starts from zeroed records
    x.p->cd_status = 1;
    board[A2232_CD_RING + 0] = 0x08;
    board[A2232_CD_RING + 1] = 0x00;
    board[A2232_CD_HEAD] = 1;
    a2232_vbl_interrupt(0, a2232_ports, nullptr);
    KT_EXPECT_EQ(int(x.p->cd_status), 0);
    KT_EXPECT_EQ(int(board[A2232_CD_LAST]), 0x08);
    KT_EXPECT_EQ(int(board[A2232_CD_TAIL]), 1);
    board[A2232_CD_HEAD] = 2;
    a2232_vbl_interrupt(0, a2232_ports, nullptr);
    KT_EXPECT_EQ(int(x.p->cd_status), 1);
    KT_EXPECT_EQ(int(board[A2232_CD_TAIL]), 2);
    g->xmit_cnt = 0;
}
