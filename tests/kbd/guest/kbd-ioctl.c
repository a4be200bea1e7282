/* The keyboard's console ioctls: key map entries (a dead key that then composes as typed),
   the raw and medium-raw modes with their codes, Caps Lock's LED state, the Meta mode, the
   function-key strings and the composition table, and what they refuse: entries and fonts
   outside their tables, and changes by an ordinary user on a console that is not theirs. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>
#include "kbd_console.h"

#define KDGETLED 0x4b31
#define KDGKBMODE 0x4b44
#define KDSKBMODE 0x4b45
#define KDGKBENT 0x4b46
#define KDSKBENT 0x4b47
#define KDGKBSENT 0x4b48
#define KDSKBSENT 0x4b49
#define KDGKBDIACR 0x4b4a
#define KDSKBDIACR 0x4b4b
#define KDGETKEYCODE 0x4b4c
#define KDSIGACCEPT 0x4b4e
#define KDKBDREP 0x4b52
#define KDGKBMETA 0x4b62
#define KDSKBMETA 0x4b63
#define KDGKBLED 0x4b64
#define KDSKBLED 0x4b65
#define KDFONTOP 0x4b72

/* Shared by every helper and test. keymap_marker_leak replaces it with a fresh descriptor; what a
   child process assigns to it stays in that child. */
static int tty;


/* Announces the phase to the key script and then collects what the console delivers. The text
   lives in a static buffer, so it must be compared before the next phase. */
static const char* phase(const char* name) {
    static char got[256];
    kbd_ready(name);
    console_input(tty, got, sizeof got - 1, 800);
    return got;
}


/* Returns the type in the high byte and the code in the low one: bytes 0x0b and 0x71 give 0x0b71.
   Values are never negative, so a negative result is an error. set_entry splits the value the same
   way round, so the two must change together. */
static int entry(int table, int index) {
    unsigned char e[4] = {(unsigned char)table, (unsigned char)index, 0, 0};
    if (ioctl(tty, KDGKBENT, e) < 0) return -errno;
    return e[2] << 8 | e[3];
}

static int set_entry(int table, int index, int value) {
    unsigned char e[4] = {(unsigned char)table, (unsigned char)index, (unsigned char)(value >> 8),
                          (unsigned char)value};
    return ioctl(tty, KDSKBENT, e) < 0 ? -errno : 0;
}

static void key_maps(void) {
    CHECK_INT("plain q is the letter", entry(0, 0x10), 0x0b71);
    CHECK_INT("shifted 1 is !", entry(1, 0x01), 0x0021);
    CHECK_INT("Alt F2 switches to console 2", entry(8, 0x51), 0x0501);
    CHECK_INT("Help with Control shows registers", entry(4, 0x5f), 0x0202);
    CHECK_INT("Control-Alt keypad . is Ctrl-Alt-Del", entry(12, 0x3c), 0x020c);
    /* A missing map is not an error: keycode 0 reads as 0x027f, the marker for no map, and the
       other keycodes as 0x0200, a hole. */
    CHECK_INT("no map 3: keycode 0", entry(3, 0), 0x027f);
    CHECK_INT("no map 3: keycode 5", entry(3, 5), 0x0200);
    CHECK_INT("keycode 128 is past the map", entry(0, 128), -EINVAL);
    /* Type 4 exists, as dead_keys uses 0x0400, but code 6 is beyond its last value. */
    CHECK_INT("a value past its type's limit", set_entry(0, 0x00, 0x0406), -EINVAL);
    CHECK_INT("a type past the table", set_entry(0, 0x00, 0x0e00), -EINVAL);
    CHECK_INT("keycode 128 cannot be set", set_entry(0, 128, 0x0061), -EINVAL);
    /* Setting one entry in a missing map creates the whole map, with holes in the other places. */
    CHECK_INT("a new map", set_entry(3, 0x10, 0x0b51), 0);
    CHECK_INT("holds the entry", entry(3, 0x10), 0x0b51);
    CHECK_INT("and holes elsewhere", entry(3, 0x11), 0x0200);
    /* Writing the no-map marker to keycode 0 drops the entire map, so the entry at 0x10 goes with
       it. */
    CHECK_INT("removed again", set_entry(3, 0, 0x027f), 0);
    CHECK_INT("gone", entry(3, 0x10), 0x0200);
    /* The same write to map 0 reports success but removes nothing. */
    CHECK_INT("the plain map stays", set_entry(0, 0, 0x027f), 0);
    CHECK_INT("with its entries", entry(0, 0x10), 0x0b71);
}

static void dead_keys(void) {
    /* The key left of 1 becomes a dead grave. */
    CHECK_INT("a dead key", set_entry(0, 0x00, 0x0400), 0);
    /* 0xe0 and 0xe8 are a and e with a grave accent in Latin-1, each delivered as a single byte. */
    CHECK_STR("dead keys compose", phase("dead"), "\xe0`" "`b" "\xe8");
    /* Later phases type on this same map, so the key gets its plain grave back. */
    CHECK_INT("and back", set_entry(0, 0x00, 0x0060), 0);
}

static void modes(void) {
    int mode = -1;
    CHECK("translate mode reads as 1", ioctl(tty, KDGKBMODE, &mode) == 0 && mode == 1);
    CHECK_INT("raw", ioctl(tty, KDSKBMODE, 0), 0);
    CHECK("reads as 0", ioctl(tty, KDGKBMODE, &mode) == 0 && mode == 0);
    /* A release is the press code with bit 7 set: 0x20 is followed by 0xa0, and 0x60 is released
       as 0xe0 after the second 0x20 and 0xa0. */
    CHECK_STR("raw mode gives scancodes", phase("raw"), "\x20\xa0\x60\x20\xa0\xe0");
    CHECK_INT("medium raw", ioctl(tty, KDSKBMODE, 2), 0);
    /* The same rule with keycodes: 0x45 and 0xc5, 0x62 and 0xe2. */
    CHECK_STR("medium raw gives keycodes", phase("medium-raw"), "\x45\xc5\x62\xe2");
    CHECK_INT("no mode 4", ioctl(tty, KDSKBMODE, 4) < 0 ? errno : 0, EINVAL);
    /* The following tests compare characters, so translation must be back before they run. */
    CHECK_INT("translate again", ioctl(tty, KDSKBMODE, 1), 0);
    CHECK_STR("and characters again", phase("xlate"), "a");
}

static void leds(void) {
    /* Starts at a value no check expects, so a call that succeeds without writing is noticed. */
    unsigned char led = 0xff;
    CHECK_STR("Caps Lock on", phase("caps-on"), "X");
    CHECK("its flag", ioctl(tty, KDGKBLED, &led) == 0 && led == 4);
    CHECK("reaches the LED state", ioctl(tty, KDGETLED, &led) == 0 && led == 4);
    CHECK_STR("Caps Lock off", phase("caps-off"), "y");
    CHECK("flag cleared", ioctl(tty, KDGKBLED, &led) == 0 && led == 0);
    /* The low three bits are the current flags and bits 4 to 6 the defaults, so 0x21 sets flag 1
       and default 2. */
    CHECK_INT("LED flags and defaults", ioctl(tty, KDSKBLED, 0x21), 0);
    CHECK("read back", ioctl(tty, KDGKBLED, &led) == 0 && led == 0x21);
    /* 0x88 sets bits 3 and 7, which belong to neither group. */
    CHECK_INT("bits outside the flags", ioctl(tty, KDSKBLED, 0x88) < 0 ? errno : 0, EINVAL);
    ioctl(tty, KDSKBLED, 0);
    int meta = 0;
    CHECK("Meta sends ESC", ioctl(tty, KDGKBMETA, &meta) == 0 && meta == 4);
    CHECK_INT("Meta sets bit 7", ioctl(tty, KDSKBMETA, 3), 0);
    /* x is 0x78, and with bit 7 set it becomes 0xf8. */
    CHECK_STR("so Alt-x is x with bit 7", phase("meta"), "\xf8");
    CHECK_INT("only modes 3 and 4", ioctl(tty, KDSKBMETA, 5) < 0 ? errno : 0, EINVAL);
    ioctl(tty, KDSKBMETA, 4);
}

/* The record is the function number followed by 512 bytes for the text, which the kernel fills in
   place. The buffer is static, so after a failed call out holds whatever was there before; check
   the result first. */
static int get_string(int func, char* out) {
    static unsigned char rec[513];
    rec[0] = (unsigned char)func;
    int r = ioctl(tty, KDGKBSENT, rec) < 0 ? -errno : 0;
    strcpy(out, (char*)rec + 1);
    return r;
}

/* The text must be at most 511 characters: strncpy then leaves a zero at the end, while 512 or
   more would fill the record without a terminator. */
static int set_string(int func, const char* s) {
    static unsigned char rec[513];
    memset(rec, 0, sizeof rec);
    rec[0] = (unsigned char)func;
    strncpy((char*)rec + 1, s, 512);
    return ioctl(tty, KDSKBSENT, rec) < 0 ? -errno : 0;
}

static void strings(void) {
    char s[600];
    CHECK_INT("F1's string", get_string(0, s), 0);
    CHECK_STR("is ESC [[A", s, "\033[[A");
    /* A function with no string is reported as success with an empty text. */
    CHECK_INT("none for 27", get_string(27, s), 0);
    CHECK_STR("empty", s, "");
    CHECK_INT("a longer F1", set_string(0, "hello"), 0);
    CHECK_INT("a new string past the built-in ones", set_string(200, "x"), 0);
    static char big[400];
    /* Static storage leaves the last byte zero, giving a string of 399 characters. */
    memset(big, 'b', sizeof big - 1);
    /* Function 100 falls between the built-in strings and number 200, so the checks that follow
       look at neighbours on both sides to see that making room damaged neither. */
    CHECK_INT("a string that grows the area", set_string(100, big), 0);
    CHECK_INT("F1 read back", get_string(0, s), 0);
    CHECK_STR("changed", s, "hello");
    get_string(1, s);
    CHECK_STR("F2 unchanged", s, "\033[[B");
    get_string(29, s);
    CHECK_STR("29 unchanged", s, "\033[P");
    get_string(100, s);
    CHECK("the big one", strlen(s) == 399 && s[0] == 'b');
    get_string(200, s);
    CHECK_STR("the one after it", s, "x");
    /* Going from 399 characters to one moves the later string the other way. */
    CHECK_INT("shorter again", set_string(100, "z"), 0);
    get_string(200, s);
    CHECK_STR("the later string moved with it", s, "x");
    CHECK_STR("F1 types its new string", phase("f1"), "hello");
    /* function_string_race expects F1 to have its original string. */
    set_string(0, "\033[[A");

    /* A four-byte count, then three bytes an entry: accent, base letter, result. */
    static unsigned char diacr[4 + 3 * 256];
    CHECK_INT("the composition table", ioctl(tty, KDGKBDIACR, diacr), 0);
    unsigned count;
    memcpy(&count, diacr, 4);
    CHECK_INT("has its 68 entries", count, 68);
    CHECK("the first: grave A", diacr[4] == '`' && diacr[5] == 'A' && diacr[6] == 0xc0);
    unsigned bad = 256;
    memcpy(diacr, &bad, 4);
    CHECK_INT("256 entries are too many", ioctl(tty, KDSKBDIACR, diacr) < 0 ? errno : 0, EINVAL);
    unsigned one = 1;
    unsigned char* far = (unsigned char*)0xbffffffe;
    (void)far;
    memcpy(diacr, &one, 4);
    diacr[4] = '`';
    diacr[5] = 'q';
    diacr[6] = 'Q';
    /* Setting replaces the whole table, so the 68 entries shrink to this one. They are not put
       back, which is why dead_keys has to run before this test. */
    CHECK_INT("one entry", ioctl(tty, KDSKBDIACR, diacr), 0);
    ioctl(tty, KDGKBDIACR, diacr);
    memcpy(&count, diacr, 4);
    CHECK("read back", count == 1 && diacr[5] == 'q');

    unsigned kc[2] = {0x20, 0};
    CHECK("a keycode is its scancode", ioctl(tty, KDGETKEYCODE, kc) == 0 && kc[1] == 0x20);
    kc[0] = 200;
    CHECK_INT("past the keycodes", ioctl(tty, KDGETKEYCODE, kc) < 0 ? errno : 0, EINVAL);
    /* 9 is SIGKILL, which cannot be caught; 65 is past the last signal, 64. */
    CHECK_INT("no spawn signal 9", ioctl(tty, KDSIGACCEPT, 9) < 0 ? errno : 0, EINVAL);
    CHECK_INT("nor 65", ioctl(tty, KDSIGACCEPT, 65) < 0 ? errno : 0, EINVAL);
    int rate[2] = {250, 40};
    CHECK_INT("no repeat-rate routine", ioctl(tty, KDKBDREP, rate) < 0 ? errno : 0, EINVAL);
}

static void refused(void) {
    unsigned char font[24];
    memset(font, 0, sizeof font);
    static unsigned char glyphs[32 * 1024];
    /* Six 32-bit words: operation, flags, width, height, glyph count and the data's address. At 32
       bytes a glyph, 1024 glyphs match the 32 KiB buffer, so the count is the only thing wrong
       with the request. */
    unsigned op[6] = {0, 0, 8, 16, 1024, (unsigned)(unsigned long)glyphs};
    memcpy(font, op, sizeof op);
    CHECK_INT("a font past 512 glyphs", ioctl(tty, KDFONTOP, font) < 0 ? errno : 0, EINVAL);
    /* The count is now acceptable and only the height is out of range, so each refusal tests one
       limit. */
    op[4] = 256;
    op[3] = 33;
    memcpy(font, op, sizeof op);
    CHECK_INT("glyphs taller than 32 rows", ioctl(tty, KDFONTOP, font) < 0 ? errno : 0, EINVAL);
    pid_t pid = fork();
    if (pid == 0) {
        /* setuid cannot be undone here, so the checks run in a child and the parent keeps its
           privileges. The outcome comes back as the exit status. */
        setuid(1000);
        /* With a valid height again, the font request can only fail for lack of permission. */
        op[3] = 16;
        memcpy(font, op, sizeof op);
        CHECK_INT("an ordinary user's key map change", set_entry(0, 0x10, 0x0b61), -EPERM);
        CHECK_INT("an ordinary user's font load", ioctl(tty, KDFONTOP, font) < 0 ? errno : 0, EPERM);
        CHECK_INT("nor a mode change", ioctl(tty, KDSKBMODE, 0) < 0 ? errno : 0, EPERM);
        CHECK_INT("but reading an entry", entry(0, 0x10), 0x0b71);
        exit(tt_failures() ? 1 : 0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("the ordinary user's checks", status, 0);
}

/* Keycode 0's entry is an ordinary key: a map that sets it is still freed when removed, so a
   caller without the resource capability (which lifts the limit of 256 maps) can make and
   remove maps without end. The key maps serve every console: changing them takes the
   tty-configuration capability even on one's own console. */
static void keymap_marker_leak(void) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        /* A session leader opening the console without O_NOCTTY takes it as its controlling
           terminal. That makes it the caller's own console, where the refusal below has to hold
           too. */
        tty = open("/dev/tty1", O_RDWR);
        pid_t user = fork();
        if (user == 0) {
            setuid(1000);
            CHECK_INT("an ordinary user on their own console", set_entry(3, 5, 0x0b62), -EPERM);
            exit(tt_failures() ? 1 : 0);
        }
        int status = -1;
        waitpid(user, &status, 0);
        CHECK_INT("the ordinary user's key map checks", status, 0);
        /* Pid 0 means the calling process. */
        struct { unsigned version; int pid; } header = {0x19980330, 0};
        /* Bit 26 is CAP_SYS_TTY_CONFIG. Leaving out the resource capability keeps the limit of 256
           maps in force for the loop below. */
        struct { unsigned effective, permitted, inheritable; } only_tty_config = {1u << 26, 1u << 26, 0};
        CHECK_INT("only the tty-configuration capability",
                  (int)syscall(SYS_capset, &header, &only_tty_config), 0);
        int made = 0, removed = 0;
        /* 300 rounds go past the limit of 256, so a removal that failed to give its map back would
           make a later creation fail and leave made short of 300. */
        for (int i = 0; i < 300; i++) {
            made += set_entry(3, 0, 0x0b61) == 0;
            removed += set_entry(3, 0, 0x027f) == 0;
        }
        CHECK_INT("300 maps made with keycode 0 set", made, 300);
        CHECK_INT("and removed", removed, 300);
        CHECK_INT("a map can still be made", set_entry(3, 5, 0x0b62), 0);
        CHECK_INT("with its entry", entry(3, 5), 0x0b62);
        CHECK_INT("and removed", set_entry(3, 0, 0x027f), 0);
        exit(tt_failures() ? 1 : 0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("the key-map marker leak checks", status, 0);
    /* The child's session hung the console up as it ended. */
    close(tty);
    /* O_NOCTTY keeps the console from becoming this process's controlling terminal. */
    tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
}

/* Two processes changing function strings at once, each growing and shrinking the area: each
   reads back only its own text. */
static void function_string_race(void) {
    pid_t pid = fork();
    /* Parent and child use neighbouring function numbers, so one string growing or shrinking
       affects the place right beside the other's. */
    int func = pid == 0 ? 120 : 121;
    char want[512], got[600];
    int bad = 0;
    for (int i = 0; i < 200; i++) {
        /* Lengths run from 1 to 500, which fits want with its terminator. For function 120 the
           first is 121 and the twelfth 28, since (407 + 120) % 500 = 27. */
        int len = 1 + (i * 37 + func) % 500;
        memset(want, pid == 0 ? 'c' : 'p', (size_t)len);
        want[len] = 0;
        if (set_string(func, want) || get_string(func, got) || strcmp(got, want)) bad++;
        /* Emptying the string in each round shrinks the area again while the other process is
           working in it. */
        if (set_string(func, "") || get_string(func, got) || got[0]) bad++;
    }
    /* The child reports only through its exit status, so the checks below are printed once, by the
       parent. */
    if (pid == 0) exit(bad ? 1 : 0);
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK_INT("the other writer read back its own strings", status, 0);
    CHECK_INT("this one too", bad, 0);
    get_string(0, got);
    CHECK_STR("and F1 kept its string", got, "\033[[A");
}

int main(void) {
    tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK("console 1 opens", tty >= 0);
    /* Raw mode comes before any phase, because the tests compare control bytes and escape
       sequences that line editing would alter. */
    console_raw(tty);
    key_maps();
    dead_keys();
    modes();
    leds();
    strings();
    refused();
    keymap_marker_leak();
    function_string_race();
    return tt_done();
}
