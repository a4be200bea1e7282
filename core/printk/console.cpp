// The console list and the "console=" choices that decide which driver becomes /dev/console.
#include <tavek/kernel.h>
#include <tavek/console.h>
#include <tavek/string.h>
#include <tavek/ctype.h>
#include <tavek/init.h>
#include <tavek/export.h>
#include <asm/system.h>
#include "log_ring.h"

extern "C" {
// Entries fill from the front and an empty name ends the table, so the searches stop at the first
// unused slot.
constinit console_choice console_choices[MAX_CONSOLE_CHOICES] = {};
// Below zero means that nothing has been chosen, by a boot option or by a registered driver.
constinit int preferred_choice = -1;
}

extern "C" void register_console(console* con) {
    // Without a choice, the first driver whose setup succeeds becomes primary. Storing 0 then
    // closes this branch to later drivers, even if the table is empty.
    if (preferred_choice < 0) {
        if (con->index < 0) con->index = 0;
        if (!con->setup || con->setup(con, nullptr) == 0) {
            con->flags |= CONSOLE_ENABLED | CONSOLE_PRIMARY;
            preferred_choice = 0;
        }
    }

    for (int i = 0; i < MAX_CONSOLE_CHOICES && console_choices[i].name[0]; ++i) {
        console_choice& c = console_choices[i];
        if (strcmp(c.name, con->name) != 0) continue;
        // A negative driver index accepts any entry of that name and takes over the entry's index.
        if (con->index >= 0 && con->index != c.index) continue;
        if (con->index < 0) con->index = s16(c.index);
        if (con->setup && con->setup(con, c.options) != 0) break;
        con->flags |= CONSOLE_ENABLED;
        con->index = s16(c.index);
        if (i == preferred_choice) con->flags |= CONSOLE_PRIMARY;
        break;
    }

    if (!(con->flags & CONSOLE_ENABLED)) return;

    acquire_console_sem();
    // A primary console goes to the head. Others go second, so they never displace it.
    if ((con->flags & CONSOLE_PRIMARY) || !console_drivers) {
        con->next = console_drivers;
        console_drivers = con;
    } else {
        con->next = console_drivers->next;
        console_drivers->next = con;
    }
    if (con->flags & CONSOLE_REPLAY_LOG) {
        // Moving the position back makes console_sem_release below write the unread log text
        // again. Interrupts are masked because printk moves the same positions.
        irq_save_guard guard;
        log_console_pos = log_read_pos;
    }
    console_sem_release();
}

extern "C" int unregister_console(console* con) {
    int result = 1;
    acquire_console_sem();
    for (console** link = &console_drivers; *link; link = &(*link)->next) {
        if (*link == con) {
            *link = con->next;
            result = 0;
            break;
        }
    }
    // With the list empty, the next driver to register may become the default again.
    if (!console_drivers) preferred_choice = -1;
    console_sem_release();
    return result;
}

extern "C" int __init console_option(char* str) {
    char name[8];
    // A bare number means a serial port: "0,9600" gives the name "ttyS0,9", which the digit scan
    // below cuts to "ttyS" with index 0, while the options become "9600".
    if (isdigit(*str)) {
        strcpy(name, "ttyS");
        strncpy(name + 4, str, 3);
    } else {
        strncpy(name, str, 7);
    }
    name[7] = 0;

    char* options = strchr(str, ',');
    // The table keeps this pointer into str, not a copy, so the text must stay in place until the
    // driver's setup has run.
    if (options) *options++ = 0;

    int index = 0;
    for (char* p = name; *p; ++p) {
        if (isdigit(*p)) {
            index = int(simple_strtoul(p, nullptr, 10));
            *p = 0;
            break;
        }
    }

    int i = 0;
    for (; i < MAX_CONSOLE_CHOICES && console_choices[i].name[0]; ++i) {
        // Naming a console again only makes it preferred; its first options stay. The last
        // accepted word wins.
        if (strcmp(console_choices[i].name, name) == 0 && console_choices[i].index == index) {
            preferred_choice = i;
            return 1;
        }
    }
    if (i == MAX_CONSOLE_CHOICES) return 1;
    strcpy(console_choices[i].name, name);
    console_choices[i].index = index;
    console_choices[i].options = options;
    preferred_choice = i;
    return 1;
}

BOOT_OPTION(15, "console=", console_option);

EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(unregister_console);
