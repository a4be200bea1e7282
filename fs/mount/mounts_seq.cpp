// The text of /proc/mounts: one line per mount of a name space, in mount order, read with
// the name space's tree held for reading.
#include <tavek/mount.h>
#include <tavek/seq_file.h>
#include <tavek/super.h>
#include <tavek/dcache.h>
#include <tavek/fs_struct.h>
#include <tavek/sched.h>
#include <tavek/mm.h>
#include <tavek/errno.h>

namespace {

// Walks the ns_mounts list of the name space kept in the seq_file's private_data and prints its
// mounts as lines of text. Start takes ns_sem for reading and turns a position into a mount, next
// moves one link on, show prints, and stop drops ns_sem. The mount pointers passed between these
// calls carry no reference of their own, so they hold good only between a start and its stop.
namespace_* name_space_of(seq_file* m) { return static_cast<namespace_*>(m->private_data); }

// Counts n links on and returns that mount, or null once the list head is met. From the head, n =
// 0 gives the first mount; from a mount's own link, n = 0 gives the one after it, which is how
// next uses it.
void* mount_at(namespace_* ns, list_link* from, loff_t n) {
    for (list_link* l = from->next; l != &ns->ns_mounts; l = l->next)
        if (n-- == 0) return list_entry(l, vfsmount, mnt_ns_link);
    return nullptr;
}

}  // namespace

extern "C" {

// ns_sem is held for reading from start to stop, across the pass over the mounts.
void* mounts_seq_start(seq_file* m, loff_t* pos) {
    namespace_* ns = name_space_of(m);
    down_read(&ns->ns_sem);
    return mount_at(ns, &ns->ns_mounts, *pos);
}

void* mounts_seq_next(seq_file* m, void* v, loff_t* pos) {
    ++*pos;
    return mount_at(name_space_of(m), &static_cast<vfsmount*>(v)->mnt_ns_link, 0);
}

void mounts_seq_stop(seq_file* m, void*) { up_read(&name_space_of(m)->ns_sem); }

int mounts_seq_show(seq_file* m, void* v) {
    static const struct {
        u32 flag;
        const char* text;
    } sb_flags[] = {{SB_SYNCHRONOUS, ",sync"}, {SB_MANDLOCK, ",mand"},
                    {SB_NOATIME, ",noatime"}, {SB_NODIRATIME, ",nodiratime"}},
      mnt_flags[] = {{MNTF_NOSUID, ",nosuid"}, {MNTF_NODEV, ",nodev"}, {MNTF_NOEXEC, ",noexec"}};
    auto* mnt = static_cast<vfsmount*>(v);
    fs_struct* fs = current->fs;
    // Mounts outside the caller's root are not its business.
    if (!d_path_reachable(mnt->mnt_root, mnt, fs->root, fs->root_mnt)) return 0;
    // __d_path builds the path inside this page, so the page must stay until the path has been
    // printed.
    char* page = reinterpret_cast<char*>(__get_free_page(gfp_kernel));
    if (!page) return -ENOMEM;
    char* path = __d_path(mnt->mnt_root, mnt, fs->root, fs->root_mnt, page, PAGE_SIZE);
    if (IS_ERR(path)) {
        free_page(reinterpret_cast<unsigned long>(page));
        return int(PTR_ERR(path));
    }
    // Blanks, tabs, newlines and backslashes are escaped so that a name cannot split the line into
    // false fields.
    seq_escape(m, mnt->mnt_devname ? mnt->mnt_devname : "none", " \t\n\\");
    seq_putc(m, ' ');
    seq_escape(m, path, " \t\n\\");
    seq_putc(m, ' ');
    seq_escape(m, mnt->mnt_sb->sb_type->name, " \t\n\\");
    free_page(reinterpret_cast<unsigned long>(page));
    super_block* sb = mnt->mnt_sb;
    seq_puts(m, sb->sb_flags & SB_RDONLY ? " ro" : " rw");
    for (const auto& f : sb_flags)
        if (sb->sb_flags & f.flag) seq_puts(m, f.text);
    for (const auto& f : mnt_flags)
        if (mnt->mnt_flags & f.flag) seq_puts(m, f.text);
    int error = 0;
    if (sb->sb_op && sb->sb_op->show_options) error = sb->sb_op->show_options(m, mnt);
    seq_puts(m, " 0 0\n");
    return error;
}

constexpr seq_operations mounts_op = {
    .start = mounts_seq_start,
    .stop = mounts_seq_stop,
    .next = mounts_seq_next,
    .show = mounts_seq_show,
};

}  // extern "C"
