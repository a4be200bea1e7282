// Directory notification: watched directories hear of accesses, changes and attribute
// changes of their entries.
#pragma once
#include <tavek/types.h>
#include <tavek/dcache.h>
#include <tavek/inode.h>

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

// One registration: the events watched through an open directory by one descriptor table.
struct dnotify_struct {
    dnotify_struct* dn_next;
    u32 dn_mask;
    int dn_fd;
    file* dn_file;
    files_struct* dn_owner;
};

extern "C" {
void inode_dir_notify(inode* dir, u32 events);
// Ends the registrations that owner made through the file.
void dnotify_flush(file* f, files_struct* owner);
// The F_DIRNOTIFY command: watch the open directory for the events of arg.
long fcntl_dirnotify(int fd, file* f, unsigned long arg);
}

// Tells the entry's directory, when it watches for one of the events.
inline void dnotify_parent(dentry* d, u32 events) {
    dentry* parent = d->d_parent;
    if (!parent || !parent->d_inode || !(parent->d_inode->i_dnotify_mask & events)) return;
    dget(parent);
    inode_dir_notify(parent->d_inode, events);
    dput(parent);
}
