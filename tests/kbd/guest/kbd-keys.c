/* Keys typed on the emulator's keyboard reach the foreground console as the key maps say:
   plain, shifted, Control, Alt and keypad keys, Caps Lock, repeat, switching consoles with
   Alt-Fn and by ioctl, the process-controlled switch protocol, and a flood of keys. Each
   phase prints "kbd: ready NAME" for the key script, which then types that phase's keys. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <tavektest.h>
#include <unistd.h>
#include "kbd_console.h"

#define VT_GETMODE 0x5601
#define VT_SETMODE 0x5602
#define VT_GETSTATE 0x5603
#define VT_RELDISP 0x5605
#define VT_ACTIVATE 0x5606
#define VT_WAITACTIVE 0x5607

static int tty;



static void phase(const char* name, const char* want, int quiet) {
    static char got[2048];
    kbd_ready(name);
    console_input(tty, got, sizeof got - 1, quiet);
    CHECK_STR(name, got, want);
}


static int active(void) {
    unsigned short st[3] = {0, 0, 0};
    ioctl(tty, VT_GETSTATE, st);
    return st[0];
}

static volatile int released, acquired;
static void on_release(int sig) { released++; }
static void on_acquire(int sig) { acquired++; }

static void switching(void) {
    int second = open("/dev/tty2", O_RDWR | O_NOCTTY);
    CHECK("console 2 opens", second >= 0);
    kbd_ready("alt-f2");
    CHECK_INT("Alt-F2 brings console 2 to the front", ioctl(tty, VT_WAITACTIVE, 2), 0);
    CHECK_INT("the state says so", active(), 2);
    CHECK_INT("back to console 1 by ioctl", ioctl(tty, VT_ACTIVATE, 1), 0);
    CHECK_INT("and waited for", ioctl(tty, VT_WAITACTIVE, 1), 0);
    CHECK_INT("console 1 in front", active(), 1);
    errno = 0;
    CHECK("no console 64", ioctl(tty, VT_ACTIVATE, 64) < 0 && errno == ENXIO);
    errno = 0;
    CHECK("nor waiting for console 0", ioctl(tty, VT_WAITACTIVE, 0) < 0 && errno == ENXIO);

    /* The process-controlled protocol: a switch away waits for the release. */
    signal(SIGUSR1, on_release);
    signal(SIGUSR2, on_acquire);
    unsigned char mode[8] = {1, 0, 0, SIGUSR1, 0, SIGUSR2, 0, 0};
    CHECK_INT("process-controlled mode", ioctl(tty, VT_SETMODE, mode), 0);
    kbd_ready("controlled");
    struct pollfd none = {-1, 0, 0};
    for (int i = 0; i < 100 && !released; i++) poll(&none, 0, 50);
    CHECK_INT("the release signal came", released, 1);
    CHECK_INT("and the display stays until it is given", active(), 1);
    CHECK_INT("the release is given", ioctl(tty, VT_RELDISP, 1), 0);
    CHECK_INT("then the switch happens", active(), 2);
    CHECK_INT("coming back", ioctl(tty, VT_ACTIVATE, 1), 0);
    CHECK_INT("is waited for", ioctl(tty, VT_WAITACTIVE, 1), 0);
    for (int i = 0; i < 100 && !acquired; i++) poll(&none, 0, 50);
    CHECK_INT("with the acquire signal", acquired, 1);
    errno = 0;
    CHECK("the acquisition is acknowledged", ioctl(tty, VT_RELDISP, 2) == 0);
    errno = 0;
    CHECK("a release with nothing pending is refused",
          ioctl(tty, VT_RELDISP, 1) < 0 && errno == EINVAL);
    unsigned char automatic[8] = {0};
    CHECK_INT("automatic again", ioctl(tty, VT_SETMODE, automatic), 0);
    unsigned char too_big[8] = {1, 0, 65, 0, SIGUSR2, 0, 0, 0};
    errno = 0;
    CHECK("no release signal past 64", ioctl(tty, VT_SETMODE, too_big) < 0 && errno == EINVAL);

    /* A controller that has exited (left unreaped here, so its pid still names a task) is
       signalled no more: the switch happens and the console goes back to automatic. */
    pid_t child = fork();
    if (child == 0) _exit(ioctl(tty, VT_SETMODE, mode) == 0 ? 0 : 1);
    poll(&none, 0, 500);
    kbd_ready("controller-gone");
    for (int i = 0; i < 100 && active() != 2; i++) poll(&none, 0, 50);
    CHECK_INT("the switch away from a console whose controller is gone", active(), 2);
    unsigned char now[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    CHECK("and its mode is automatic again", ioctl(tty, VT_GETMODE, now) == 0 && now[0] == 0);
    int status = -1;
    CHECK("the controller had set the mode", waitpid(child, &status, 0) == child && status == 0);
    CHECK_INT("back to console 1", ioctl(tty, VT_ACTIVATE, 1), 0);
    CHECK_INT("waited for", ioctl(tty, VT_WAITACTIVE, 1), 0);
    close(second);
}

int main(void) {
    tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
    CHECK("console 1 opens", tty >= 0);
    console_raw(tty);
    phase("plain", "ab1 A!\x01\033x\033[[A\033[A\r\t\x7f\033[G\033[4~-\rA", 800);
    phase("caps", "ABcd", 800);
    phase("repeat", "aaaaa", 800);
    phase("second-key", "bccccc", 800);
    switching();
    static char flood[301];
    for (int i = 0; i < 300; i++) flood[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    phase("flood", flood, 1500);
    return tt_done();
}
