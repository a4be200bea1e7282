// The "cdrom" directory under /proc/sys/dev: the drives' "info" text and the settings that
// registration applies, re-applied to every drive when one is written.
#include "cdrom_internal.h"
#include <tavek/sysctl.h>
#include <tavek/initcalls.h>
#include <tavek/string.h>
#include <tavek/stdarg.h>
#include <tavek/export.h>

namespace {

// A write to a setting lands in a private copy first; option_handler reduces it to 0 or 1, passes
// it to the matching global and has cdrom_apply_settings update the listed drives. Reading "info"
// builds the text anew from the drive list into one shared buffer. cdrom_settings_register
// publishes the tables once, and cdrom_settings_unregister takes them away.
constexpr int INFO_SIZE = 1000;
constinit char info_buffer[INFO_SIZE];
// The table entries point at these copies, so a number being written does not touch the live
// settings until it has been parsed.
constinit int autoclose_copy = 1, autoeject_copy = 0, debug_copy = 0, lock_copy = 1,
              check_media_copy = 0;
// Non-null while the directory is registered, which makes repeated calls harmless.
constinit sysctl_table_header* cdrom_sysctl_header = nullptr;

int info_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length);
int option_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length);

// The data pointer does double duty: it is where the number is stored, and how option_handler
// tells the settings apart.
constexpr sysctl_entry option(int number, const char* name, int* data) {
    return {.number = number, .name = name, .data = data, .max_length = int(sizeof(int)), .mode = 0644,
            .text_handler = option_handler};
}

constexpr sysctl_entry directory(int number, const char* name, sysctl_entry* child) {
    return {.number = number, .name = name, .mode = 0555, .child = child};
}

constinit sysctl_entry cdrom_table[] = {
    {.number = 1, .name = "info", .data = info_buffer, .max_length = INFO_SIZE, .mode = 0444,
     .text_handler = info_handler},
    option(2, "autoclose", &autoclose_copy),
    option(3, "autoeject", &autoeject_copy),
    option(4, "debug", &debug_copy),
    option(5, "lock", &lock_copy),
    option(6, "check_media", &check_media_copy),
    {},
};
constinit sysctl_entry cdrom_cdrom_table[] = {
    directory(1, "cdrom", cdrom_table),
    {},
};
// The tables nest as dev, cdrom and then the entries; an empty element ends each one.
constinit sysctl_entry cdrom_root_table[] = {
    directory(CTL_DEV, "dev", cdrom_cdrom_table),
    {},
};

// Appends to the text, cutting what does not fit.
struct text_out {
    char* at;
    // Space left, including the terminating zero, so 1 means the text is full.
    int room;
    void put(const char* fmt, ...) __printf(2, 3) {
        if (room <= 1) return;
        va_list args;
        va_start(args, fmt);
        int n = vsnprintf(at, size_t(room), fmt, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length it wanted, not what it wrote. With room 10 and 25
        // characters to write, 9 fit, so n becomes 9 and room drops to 1; later calls then do
        // nothing.
        if (n >= room) n = room - 1;
        at += n;
        room -= n;
    }
};

struct capability_row {
    const char* label;
    u32 bit;
};
// Each label starts with the newline that ends the row before it.
constexpr capability_row capability_rows[] = {
    {"\nCan close tray:\t", CDC_CAN_CLOSE_TRAY},   {"\nCan open tray:\t", CDC_CAN_OPEN_TRAY},
    {"\nCan lock tray:\t", CDC_CAN_LOCK_TRAY},     {"\nCan change speed:", CDC_CAN_CHANGE_SPEED},
    {"\nCan select disk:", CDC_CAN_SELECT_DISK},   {"\nCan read multisession:", CDC_CAN_READ_MULTISESSION},
    {"\nCan read MCN:\t", CDC_CAN_READ_MCN},       {"\nReports media changed:", CDC_REPORTS_MEDIA_CHANGED},
    {"\nCan play audio:\t", CDC_CAN_PLAY_AUDIO},   {"\nCan write CD-R:\t", CDC_CAN_WRITE_CDR},
    {"\nCan write CD-RW:", CDC_CAN_WRITE_CDRW},    {"\nCan read DVD:\t", CDC_CAN_READ_DVD},
    {"\nCan write DVD-R:", CDC_CAN_WRITE_DVDR},    {"\nCan write DVD-RAM:", CDC_CAN_WRITE_DVDRAM},
};

int info_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    // The text is given out by the read at position 0; a read further on gets length 0, the end of
    // the file.
    if ((filp && sysctl_file_position(filp)) || !*length) {
        *length = 0;
        return 0;
    }
    cdrom_info_text(info_buffer, INFO_SIZE);
    return proc_dostring(entry, write, filp, buffer, length);
}

// Turning an option off clears it on every drive; turning it on sets it only where the needed
// capability exists. A needs of 0 asks for none.
void apply_setting(u32 option, u32 needs, int on) {
    for (cdrom_device* cdi = cdrom_first_device(); cdi; cdi = cdi->next) {
        if (!on)
            cdi->options = cdi->options & ~option;
        else if (!needs || (cdrom_can(cdi) & needs))
            cdi->options = cdi->options | option;
    }
}

int option_handler(sysctl_entry* entry, int write, file* filp, void* buffer, size_t* length) {
    int* value = static_cast<int*>(entry->data);
    int old = *value;
    int ret = proc_dointvec(entry, write, filp, buffer, length);
    // A read, a failed write or an unchanged number ends here without touching the drives.
    if (!write || ret || *value == old) return ret;
    *value = *value ? 1 : 0;
    // The copy is 0 or 1 by now, so writing 5 sets the global to 1, the value register_cdrom
    // compares with.
    if (value == &autoclose_copy) cdrom_autoclose = *value;
    else if (value == &autoeject_copy) cdrom_autoeject = *value;
    else if (value == &debug_copy) cdrom_debug = *value;
    else if (value == &lock_copy) cdrom_lock = *value;
    else if (value == &check_media_copy) cdrom_check_media = *value;
    // Applies all settings again, not just the one written.
    cdrom_apply_settings();
    return 0;
}

}  // namespace

extern "C" {

// Each row walks the same list, so a drive keeps its column throughout.
int cdrom_info_text(char* text, int room) {
    text_out out{text, room};
    out.put("CD-ROM information, Id: cdrom 3.12 2000/10/18\n");
    out.put("\ndrive name:\t");
    for (cdrom_device* cdi = cdrom_first_device(); cdi; cdi = cdi->next) out.put("\t%s", cdi->name);
    out.put("\ndrive speed:\t");
    for (cdrom_device* cdi = cdrom_first_device(); cdi; cdi = cdi->next) out.put("\t%d", cdi->speed);
    out.put("\ndrive # of slots:");
    for (cdrom_device* cdi = cdrom_first_device(); cdi; cdi = cdi->next)
        out.put("\t%d", cdi->slot_count);
    for (const capability_row& row : capability_rows) {
        out.put("%s", row.label);
        for (cdrom_device* cdi = cdrom_first_device(); cdi; cdi = cdi->next)
            out.put("\t%d", (cdrom_can(cdi) & row.bit) ? 1 : 0);
    }
    out.put("\n\n");
    // The number of characters written without the terminator: 300 characters leave 700 of 1000,
    // giving 300. A text that was cut gives 999.
    return room - out.room;
}

void cdrom_apply_settings() {
    apply_setting(CDO_AUTOCLOSE, CDC_CAN_CLOSE_TRAY, cdrom_autoclose);
    apply_setting(CDO_AUTOEJECT, CDC_CAN_OPEN_TRAY, cdrom_autoeject);
    // A drive that cannot lock keeps its lock option as it was.
    for (cdrom_device* cdi = cdrom_first_device(); cdi; cdi = cdi->next)
        if (cdrom_can(cdi) & CDC_CAN_LOCK_TRAY)
            cdi->options = cdrom_lock ? (cdi->options | CDO_LOCK) : (cdi->options & ~CDO_LOCK);
    // Checking the media type needs nothing from the drive, hence the 0.
    apply_setting(CDO_CHECK_TYPE, 0, cdrom_check_media);
}

// Called at boot and by the first drive registration, whichever comes first; the later call
// returns at once.
void cdrom_settings_register() {
    if (cdrom_sysctl_header) return;
    cdrom_sysctl_header = register_sysctl_table(cdrom_root_table, 1);
    // The files should show the settings in force, so the copies are brought into line with the
    // globals.
    autoclose_copy = cdrom_autoclose;
    autoeject_copy = cdrom_autoeject;
    debug_copy = cdrom_debug;
    lock_copy = cdrom_lock;
    check_media_copy = cdrom_check_media;
}

void cdrom_settings_unregister() {
    if (!cdrom_sysctl_header) return;
    unregister_sysctl_table(cdrom_sysctl_header);
    // Cleared so that the directory can be registered again.
    cdrom_sysctl_header = nullptr;
}

int cdrom_boot_init() {
    cdrom_settings_register();
    return 0;
}

void cdrom_exit() {
    printk("<6>Uniform CD-ROM driver unloaded\n");
    cdrom_settings_unregister();
}

}  // extern "C"
