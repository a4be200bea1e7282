// Routines of the file-system layer whose owners are not built yet. Each does the honest
// thing until its owner replaces it.
#include <tavek/buffer_head.h>
#include <tavek/errno.h>
#include <tavek/iobuf.h>
#include <tavek/dnotify.h>
#include <tavek/file_lock.h>
#include <tavek/kernel.h>
#include <tavek/list.h>

// No page carries buffers before the buffer layer exists, so these are reached only through
// damage; stopping is the one truthful answer.
int try_to_free_buffers(page*, u32) { panic("try_to_free_buffers: no buffer layer yet\n"); }
int discard_bh_page(page*, unsigned long) { panic("discard_bh_page: no buffer layer yet\n"); }
int writeout_one_page(page*) { panic("writeout_one_page: no buffer layer yet\n"); }
int waitfor_one_page(page*) { panic("waitfor_one_page: no buffer layer yet\n"); }
// An empty list is written and waited for by doing nothing; a full one cannot exist yet.
int fsync_buffers_list(list_link* list) {
    if (!list_empty(list)) panic("fsync_buffers_list: no buffer layer yet\n");
    return 0;
}

// Direct I/O asks for a kiobuf only after the mapping has shown it can do direct I/O, and no
// such mapping exists before the block-mapped file systems.
int alloc_kiovec(int, kiobuf**) { return -ENOSYS; }
void free_kiovec(int, kiobuf**) { panic("free_kiovec: no kiobufs yet\n"); }

// Both are reached only through records their owners fill: directory watches and locks.
void inode_dir_notify(inode*, u32) { panic("inode_dir_notify: no directory notification yet\n"); }
int locks_mandatory_area(int, inode*, file*, loff_t, size_t) {
    panic("locks_mandatory_area: no file locks yet\n");
}
