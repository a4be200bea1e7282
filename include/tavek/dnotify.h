// Directory notification: events sent to the watchers of a directory.
#pragma once
#include <tavek/types.h>

struct inode;
struct file;
struct files_struct;

enum : u32 {
    NOTIFY_ACCESS = 0x1,
    NOTIFY_MODIFY = 0x2,
    NOTIFY_CREATE = 0x4,
    NOTIFY_DELETE = 0x8,
    NOTIFY_RENAME = 0x10,
    NOTIFY_ATTRIB = 0x20,
    NOTIFY_MULTISHOT = 0x80000000,
};

extern "C" {
void inode_dir_notify(inode* dir, u32 event);
// Ends the registrations that owner made through the file.
void dnotify_flush(file* f, files_struct* owner);
}
