// Terminals: drivers, line disciplines and the record of one open line, with the calls the
// rest of the kernel makes into the terminal layer.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>
#include <tavek/wait.h>
#include <tavek/interrupt.h>
#include <tavek/termios.h>
#include <asm/semaphore.h>

// Ties an open terminal line to two tables of calls, one for the hardware side (tty_driver) and
// one for the input and output rules (tty_ldisc). Struct tty holds both tables by value, so a call
// goes through the line's own copy, while the settings are reached through a pointer. Received
// characters are stored with a flag byte beside each in the flip buffer, the same pairing of
// characters and flags that a discipline's receive_buf takes. State bits in tty::flags are changed
// by atomic helpers, since several contexts may touch one word.
struct tty;
struct file;
struct inode;
struct fasync_struct;
struct poll_wait_table;

constexpr u32 TTY_MAGIC = 0x5401;
constexpr u32 TTY_DRIVER_MAGIC = 0x5402;
constexpr u32 TTY_LDISC_MAGIC = 0x5403;

constexpr int NR_LDISCS = 16;
constexpr int N_TTY = 0;
constexpr int TTY_FLIPBUF_SIZE = 512;
constexpr int N_TTY_BUF_SIZE = 4096;

// The minor is masked to 8 bits and the cast cuts the major to 8: mkdev(4, 65) gives 0x0441, while
// a minor of 256 wraps to 0.
constexpr u16 mkdev(unsigned major, unsigned minor) { return u16((major << 8) | (minor & 0xff)); }
constexpr unsigned dev_major(u16 d) { return d >> 8; }
constexpr unsigned dev_minor(u16 d) { return d & 0xff; }

struct tty_ldisc {
    u32 magic;
    const char* name;
    int num;
    int flags;
    int (*open)(tty* t);
    void (*close)(tty* t);
    void (*flush_buffer)(tty* t);
    ssize_t (*chars_in_buffer)(tty* t);
    ssize_t (*read)(tty* t, file* f, u8* buf, size_t count);
    ssize_t (*write)(tty* t, file* f, const u8* buf, size_t count);
    int (*ioctl)(tty* t, file* f, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty* t, struct termios* old);
    unsigned (*poll)(tty* t, file* f, poll_wait_table* wait);
    void (*receive_buf)(tty* t, const u8* cp, const char* fp, int count);
    int (*receive_room)(tty* t);
    void (*write_wakeup)(tty* t);
};
// Sixteen words of 4 bytes: four of data, then twelve calls.
static_assert(sizeof(tty_ldisc) == 64);

constexpr int LDISC_FLAG_DEFINED = 1;

enum : u32 {
    TDF_INSTALLED = 0x1,
    TDF_RESET_TERMIOS = 0x2,
    TDF_REAL_RAW = 0x4,
    TDF_NO_DEVFS = 0x8,
};

enum : s16 {
    TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3,
    TTY_DRIVER_TYPE_PTY = 4,
};
enum : s16 {
    // Subtype values repeat across types, so a subtype means something only together with its
    // type: 1 is SYSTEM_TYPE_TTY, SERIAL_TYPE_NORMAL and PTY_TYPE_MASTER. SYSTEM_TYPE_CONSOLE and
    // SYSTEM_TYPE_SYSCONS are both 3 and cannot be told apart.
    SYSTEM_TYPE_TTY = 1, SYSTEM_TYPE_CONSOLE = 3, SYSTEM_TYPE_SYSCONS = 3, SYSTEM_TYPE_SYSPTMX = 4,
    SYSTEM_TYPE_VTMASTER = 2, SERIAL_TYPE_NORMAL = 1, SERIAL_TYPE_CALLOUT = 2,
    PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2,
};

struct proc_entry;

struct tty_driver {
    u32 magic;
    const char* driver_name;
    const char* name;
    int name_base;
    s16 major;
    s16 minor_start;
    s16 num;
    s16 type;
    s16 subtype;
    struct termios init_termios;
    u32 flags;
    // A pointer, because struct tty embeds a tty_driver: a copied driver still reaches the one
    // shared count. The table, termios and termios_locked arrays below are shared between copies
    // in the same way.
    int* refcount;
    struct proc_entry* proc_entry;
    tty_driver* other;
    tty** table;
    // The member has the same name as its type, so the type must be written with the struct
    // keyword throughout this record; plain termios would name the member.
    struct termios** termios;
    struct termios** termios_locked;
    void* driver_state;

    int (*open)(tty* t, file* f);
    void (*close)(tty* t, file* f);
    int (*write)(tty* t, int from_user, const u8* buf, int count);
    void (*put_char)(tty* t, u8 ch);
    void (*flush_chars)(tty* t);
    int (*write_room)(tty* t);
    int (*chars_in_buffer)(tty* t);
    int (*ioctl)(tty* t, file* f, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty* t, struct termios* old);
    void (*throttle)(tty* t);
    void (*unthrottle)(tty* t);
    void (*stop)(tty* t);
    void (*start)(tty* t);
    void (*hangup)(tty* t);
    void (*break_ctl)(tty* t, int state);
    void (*flush_buffer)(tty* t);
    void (*set_ldisc)(tty* t);
    void (*wait_until_sent)(tty* t, int timeout);
    void (*send_xchar)(tty* t, char ch);
    int (*read_proc)(char* page, char** start, off_t off, int count, int* eof, void* data);
    int (*write_proc)(file* f, const char* buffer, unsigned long count, void* data);

    tty_driver* next;
    tty_driver* prev;
};

// Bit numbers of tty::flags.
enum : int {
    TTYF_THROTTLED = 0,
    TTYF_IO_ERROR = 1,
    TTYF_OTHER_CLOSED = 2,
    TTYF_EXCLUSIVE = 3,
    TTYF_WRITE_WAKEUP = 5,
    TTYF_PUSH = 6,
    TTYF_CLOSING = 7,
    TTYF_DONT_FLIP = 8,
    TTYF_HW_COOK_OUT = 14,
    TTYF_HW_COOK_IN = 15,
    TTYF_PTY_LOCK = 16,
    TTYF_NO_WRITE_SPLIT = 17,
};

// Packet-mode events in tty::ctrl_status.
enum : u8 {
    // These are masks, unlike the bit numbers above, so several events can be ORed into the one
    // status byte.
    TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02, TIOCPKT_STOP = 0x04,
    TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10, TIOCPKT_DOSTOP = 0x20,
};

struct tty_flip_buffer {
    task_queue_entry tqueue;
    semaphore pty_sem;
    // Both pointers must advance together, so that a character and its flag keep the same index in
    // the two arrays. Starting from index 0, three insertions leave count at 3 and both pointers
    // at index 3.
    u8* char_buf_ptr;
    u8* flag_buf_ptr;
    int count;
    int buf_num;
    // Room for two runs of 512, while tty_insert_flip_char stops at a count of 512. The pointers
    // therefore have to start no later than the middle of the arrays.
    u8 char_buf[2 * TTY_FLIPBUF_SIZE];
    u8 flag_buf[2 * TTY_FLIPBUF_SIZE];
};

// Flags stored beside each received character.
enum : u8 { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

struct tty {
    u32 magic;
    tty_driver driver;
    tty_ldisc ldisc;
    struct termios* termios;
    struct termios* termios_locked;
    int pgrp;
    int session;
    u16 device;
    unsigned long flags;
    int count;
    struct winsize winsize;
    // These bits share storage, so setting one rewrites its neighbours as well. Concurrent writers
    // must exclude one another, which the atomic helpers for flags make unnecessary there.
    u8 stopped : 1, hw_stopped : 1, flow_stopped : 1, packet : 1, low_latency : 1, warned : 1;
    u8 ctrl_status;
    tty* link;
    fasync_struct* fasync;
    tty_flip_buffer flip;
    int alt_speed;
    wait_queue_head write_wait;
    wait_queue_head read_wait;
    task_queue_entry tq_hangup;
    void* disc_data;
    void* driver_data;
    list_link tty_files;

    // N_TTY state.
    unsigned int column;
    u8 lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1, closing : 1;
    u16 minimum_to_wake;
    unsigned long overrun_time;
    int num_overrun;
    // One bit for each of the 256 character values, packed 32 to a word: eight words.
    u32 process_char_map[256 / 32];
    u8* read_buf;
    // When head and tail are equal, the two indexes alone cannot tell an empty ring from a full
    // one; the separate count can.
    int read_head;
    int read_tail;
    int read_cnt;
    // One bit for each of 4096 buffer positions, in 128 words. N_TTY_BUF_SIZE must stay a multiple
    // of 32, or the division would drop the last positions.
    u32 read_flags[N_TTY_BUF_SIZE / 32];
    int canon_data;
    unsigned long canon_head;
    unsigned int canon_column;

    semaphore atomic_read;
    semaphore atomic_write;
    task_queue_entry SAK_tq;
};

// The bit argument is a shift count from 0 to 31, as unsigned long has 32 bits here. This is a
// plain read: testing and then setting takes two steps, so a caller that must claim a bit uses
// tty_test_and_set_flag.
inline bool tty_flag(const tty* t, int bit) { return (t->flags >> bit) & 1; }
inline void tty_set_flag(tty* t, int bit) {
    // The atomic OR keeps a simultaneous change to another bit of the same word from being lost.
    __atomic_fetch_or(&t->flags, 1ul << bit, __ATOMIC_SEQ_CST);
}
inline void tty_clear_flag(tty* t, int bit) {
    __atomic_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}
inline bool tty_test_and_set_flag(tty* t, int bit) {
    // The fetch returns the word as it was before, so true means the bit was already set, and of
    // two racing callers just one sees false. With flags 0x1 and bit 3, the word becomes 0x9 and
    // the result is false.
    return (__atomic_fetch_or(&t->flags, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}
inline bool tty_test_and_clear_flag(tty* t, int bit) {
    // True means this call cleared the bit; a caller that finds it already clear gets false.
    return (__atomic_fetch_and(&t->flags, ~(1ul << bit), __ATOMIC_SEQ_CST) >> bit) & 1;
}

// The index must be below NCCS, and t->termios must already point to a record; neither is tested
// here or in the four helpers below.
inline u8 tty_cc(const tty* t, int i) { return t->termios->c_cc[i]; }
inline bool tty_iflag(const tty* t, u32 f) { return t->termios->c_iflag & f; }
inline bool tty_oflag(const tty* t, u32 f) { return t->termios->c_oflag & f; }
// True if any bit of the mask is set, so a field of several bits needs its own comparison: asking
// for CS8 also succeeds when only 0x100 is set.
inline bool tty_cflag(const tty* t, u32 f) { return t->termios->c_cflag & f; }
inline bool tty_lflag(const tty* t, u32 f) { return t->termios->c_lflag & f; }

// A flip push after storing one received character; the caller tested the count first.
inline void tty_insert_flip_char(tty* t, u8 ch, u8 flag) {
    // With 512 characters already counted, the new one is dropped and the caller gets no sign of
    // it. This only stores; passing the data on takes a separate tty_flip_buffer_push.
    if (t->flip.count < TTY_FLIPBUF_SIZE) {
        t->flip.count++;
        *t->flip.flag_buf_ptr++ = flag;
        *t->flip.char_buf_ptr++ = ch;
    }
}

// Terminal ioctl numbers.
enum : unsigned {
    // The upper half holds the direction and the record size: 0x402c7413 is a read of 0x2c, or 44,
    // bytes, the size of termios. The short form has 0x14, or 20, there.
    TTY_GET_ATTR = 0x402c7413,
    TTY_SET_ATTR = 0x802c7414,
    TTY_SET_ATTR_DRAIN = 0x802c7415,
    TTY_SET_ATTR_FLUSH = 0x802c7416,
    TTY_GET_ATTR_SHORT = 0x40147417,
    TTY_SET_ATTR_SHORT = 0x80147418,
    TTY_SET_ATTR_SHORT_DRAIN = 0x80147419,
    // The sequence jumps from 0x19 to 0x1c, so the flush variant cannot be computed by adding one
    // to the drain variant.
    TTY_SET_ATTR_SHORT_FLUSH = 0x8014741c,
    TTY_GET_SGTTY = 0x40067408,
    TTY_SET_SGTTY = 0x80067409,
    TTY_SET_SGTTY_NOW = 0x8006740a,
    TTY_GET_TCHARS = 0x40067412,
    TTY_SET_TCHARS = 0x80067411,
    TTY_GET_LTCHARS = 0x40067474,
    TTY_SET_LTCHARS = 0x80067475,
    TTY_FLOW = 0x2000741e,
    TTY_FLUSH = 0x2000741f,
    TTY_OUTQ = 0x40047473,
    TTY_INQ = 0x4004667f,
    // Numbers of this short form carry neither direction nor size, so the handler has to know the
    // argument's type from the number itself.
    TTY_PACKET = 0x5420,
    TTY_GET_SOFTCAR = 0x5419,
    TTY_SET_SOFTCAR = 0x541a,
    TTY_GET_LOCKED = 0x5456,
    TTY_SET_LOCKED = 0x5457,
    TTY_SIMULATE_INPUT = 0x5412,
    TTY_GET_WINSIZE = 0x40087468,
    TTY_SET_WINSIZE = 0x80087467,
    TTY_REDIRECT_CONSOLE = 0x541d,
    TTY_SET_NONBLOCK = 0x8004667e,
    TTY_SET_EXCLUSIVE = 0x540c,
    TTY_CLEAR_EXCLUSIVE = 0x540d,
    TTY_DROP_CTTY = 0x5422,
    TTY_SET_CTTY = 0x540e,
    TTY_GET_PGRP = 0x40047477,
    TTY_SET_PGRP = 0x80047476,
    TTY_GET_SID = 0x5429,
    TTY_GET_LDISC = 0x5424,
    TTY_SET_LDISC = 0x5423,
    TTY_CONSOLE_CONTROL = 0x541c,
    TTY_GET_RECORD = 0x5426,
    TTY_BREAK_ON = 0x5427,
    TTY_BREAK_OFF = 0x5428,
    TTY_SEND_BREAK = 0x2000741d,
    TTY_SEND_BREAK_TIMED = 0x5425,
};

// Options of a settings change.
enum : int { TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_SHORT = 4 };

extern "C" {
extern tty_driver* tty_driver_list;
extern tty_ldisc ldisc_table[NR_LDISCS];
extern tty* console_redirect;
extern semaphore tty_table_sem;
extern struct termios tty_std_termios;
// CBAUD lets through codes up to 255, far more than the 31 entries, so a code needs a range test
// before it can serve as an index.
extern const int tty_baud_table[31];
extern const struct file_operations tty_file_ops;
extern const struct file_operations tty_hungup_fops;
extern tty_ldisc tty_ldisc_N_TTY;

void console_boot_init();
void tty_boot_init();
void unblank_screen();

int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
tty_driver* tty_driver_lookup(u16 device);
int tty_register_ldisc(int disc, const tty_ldisc* ldisc);
int tty_switch_ldisc(tty* t, int ldisc);
void tty_register_devfs(tty_driver* driver, unsigned flags, unsigned minor);
void tty_unregister_devfs(tty_driver* driver, unsigned minor);
int tty_get_baud_rate(tty* t);
char* tty_display_name(tty* t, char* buf);
int tty_paranoia_check(tty* t, u16 device, const char* routine);
int tty_count_check(tty* t, const char* routine);
void tty_release_records(tty* t, int idx);
// Has the signature of tty_driver::put_char, so it can fill that slot.
void tty_put_char_by_write(tty* t, u8 ch);

int tty_open(inode* node, file* f);
int tty_file_release(inode* node, file* f);
void release_dev(file* f);
int init_dev(u16 device, tty** ret);
ssize_t tty_read(file* f, char* buf, size_t count, loff_t* ppos);
ssize_t tty_write(file* f, const char* buf, size_t count, loff_t* ppos);
unsigned tty_poll(file* f, poll_wait_table* wait);
int tty_fasync(int fd, file* f, int on);
int tty_ioctl(inode* node, file* f, unsigned cmd, unsigned long arg);

void tty_hangup(tty* t);
void tty_hangup_now(tty* t);
void do_tty_hangup(void* data);
int tty_hung_up_p(file* f);
void drop_controlling_tty(int on_exit);
int tty_check_change(tty* t);
// True when the caller blocks or ignores the job-control signal, so it cannot be stopped by it.
bool tty_signal_refused(int sig);
void do_SAK(tty* t);
void tty_stop_output(tty* t);
void tty_start_output(tty* t);
void tty_flip_buffer_push(tty* t);
void tty_flip_flush(void* data);
void tty_set_controlling(tty* t);

// The driver's own wait_until_sent takes an int; long is also 32 bits on this target, so passing
// the timeout on loses nothing.
void tty_wait_until_sent(tty* t, long timeout);
int n_tty_ioctl(tty* t, file* f, unsigned cmd, unsigned long arg);
// The options are separate bits and can be combined: a short record with waiting is 4 + 2 = 6.
int tty_set_termios_opt(tty* t, unsigned long arg, int opt);
void tty_change_termios(tty* t, struct termios* new_termios);
// CLOCAL on or off through tty_change_termios, after tty_check_change: 0 or its error.
int tty_set_soft_carrier(tty* t, bool on);

// N_TTY entry points shared with drivers.
void ntty_flush(tty* t);
// This and ntty_chars_waiting match the receive_room and chars_in_buffer slots of tty_ldisc.
int ntty_receive_room(tty* t);
ssize_t ntty_chars_waiting(tty* t);
}
