// Console drivers and the kernel log they print from.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/wait.h>

enum : u16 {
    CONSOLE_REPLAY_LOG = 1,  // on registration, print the log again from the reader's position
    CONSOLE_PRIMARY = 2,     // the device of /dev/console
    CONSOLE_ENABLED = 4,
};

// The record is the driver's own; the kernel only links it.
struct console {
    char name[8];
    void (*write)(console* con, const char* text, unsigned len);
    int (*read)(console* con, char* buf, unsigned len);
    u16 (*device)(console* con);
    void (*unblank)();
    int (*setup)(console* con, char* options);
    u16 flags;
    s16 index;
    u32 cflag;
    console* next;
};
static_assert(sizeof(console) == 40);

extern "C" {
extern console* console_drivers;
// console_level, default_message_level, minimum_console_level, default_console_level.
extern int printk_levels[4];
// The "console=" choice that names the system console; negative while none is chosen.
extern int preferred_choice;

void register_console(console* con);
int unregister_console(console* con);
void acquire_console_sem();
void console_sem_release();
void console_cond_resched();
void console_unblank();
void set_oops_mode(int on);
int syslog_action(int type, char* buf, int len);
// Readers of the kernel log wait here for new text.
extern wait_queue_head log_readers;
}

// Holds the console semaphore for a scope. A path that must let it go for a moment (a user
// copy that may fault and sleep) opens a console_sem_guard::released scope inside; the
// semaphore is taken again at that scope's end.
class console_sem_guard {
public:
    console_sem_guard() { acquire_console_sem(); }
    ~console_sem_guard() { console_sem_release(); }
    console_sem_guard(const console_sem_guard&) = delete;
    console_sem_guard& operator=(const console_sem_guard&) = delete;

    class released {
    public:
        released() { console_sem_release(); }
        ~released() { acquire_console_sem(); }
        released(const released&) = delete;
        released& operator=(const released&) = delete;
    };
};

inline int& console_level() { return printk_levels[0]; }
inline int& default_message_level() { return printk_levels[1]; }
inline int& minimum_console_level() { return printk_levels[2]; }
inline int& default_console_level() { return printk_levels[3]; }
