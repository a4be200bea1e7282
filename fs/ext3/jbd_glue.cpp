// The journal calls ext3 makes, each with the report and the handle abort a failure needs.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/errno.h>

// Wraps the journal layer so that a failure is remembered by the handle it struck. The access and
// dirty wrappers hand an error to ext3_journal_abort_handle, which keeps the first one in h_error,
// logs it and sets H_ABORTED; a handle that already counts as aborted is not logged again.
// __ext3_journal_stop reads h_error back, so a caller that ignored a wrapper's result still learns
// of the failure when it stops the handle.
void ext3_journal_abort_handle(const char* caller, const char* err_fn, buffer_head*, handle* h, int err) {
    char buffer[16];
    const char* text = ext3_error_text(nullptr, err, buffer);
    if (!h->h_error) h->h_error = err;
    if (is_handle_aborted(h)) return;
    printk(KERN_ERR "%s: aborting transaction: %s in %s", caller, text, err_fn);
    h->h_flags |= H_ABORTED;
}

int __ext3_journal_get_write_access(const char* where, handle* h, buffer_head* bh) {
    int err = journal_get_write_access(h, bh);
    if (err) ext3_journal_abort_handle(where, "__ext3_journal_get_write_access", bh, h, err);
    return err;
}

int __ext3_journal_get_undo_access(const char* where, handle* h, buffer_head* bh) {
    int err = journal_get_undo_access(h, bh);
    if (err) ext3_journal_abort_handle(where, "__ext3_journal_get_undo_access", bh, h, err);
    return err;
}

int __ext3_journal_get_create_access(const char* where, handle* h, buffer_head* bh) {
    int err = journal_get_create_access(h, bh);
    if (err) ext3_journal_abort_handle(where, "__ext3_journal_get_create_access", bh, h, err);
    return err;
}

int __ext3_journal_dirty_metadata(const char* where, handle* h, buffer_head* bh) {
    int err = journal_dirty_metadata(h, bh);
    if (err) ext3_journal_abort_handle(where, "__ext3_journal_dirty_metadata", bh, h, err);
    return err;
}

int __ext3_journal_dirty_data(const char* where, handle* h, buffer_head* bh, int async) {
    int err = journal_dirty_data(h, bh, async);
    if (err) ext3_journal_abort_handle(where, async ? "journal_dirty_async_data" : "journal_dirty_sync_data", bh, h, err);
    return err;
}

// Failures come back as error pointers, so callers test with IS_ERR before they touch the handle.
handle* ext3_journal_start(inode* i, int credits) {
    super_block* sb = i->i_sb;
    if (sb->sb_flags & SB_RDONLY) return reinterpret_cast<handle*>(long(-EROFS));
    journal* j = EXT3_SB(sb)->s_journal;
    if (is_journal_aborted(j)) {
        ext3_abort(sb, "ext3_journal_start", "Detected aborted journal");
        return reinterpret_cast<handle*>(long(-EROFS));
    }
    return journal_start(j, credits);
}

int __ext3_journal_stop(const char* where, super_block* sb, handle* h) {
    // Read before journal_stop, which may free the handle.
    int err = h->h_error;
    int rc = journal_stop(h);
    if (!err) err = rc;
    if (err) ext3_report_errno(sb, where, err);
    // Lets the periodic write-out reach ext3_super_write, which starts a commit.
    sb->sb_dirt = 1;
    return err;
}

// Stopping a handle marked H_SYNC waits for its commit.
void ext3_journal_set_sync(handle* h) { h->h_flags |= H_SYNC; }
