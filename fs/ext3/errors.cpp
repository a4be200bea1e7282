// ext3's reports and its error policy: what an error found on the volume does to the mount.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/blkdev.h>
#include <tavek/block_dev.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/errno.h>
#include <tavek/stdarg.h>

namespace {

// Shared by the reports that take a format. vsnprintf cuts longer text at 1023 characters and ends
// it with a zero.
char message[1024];

void format(const char* fmt, va_list args) { vsnprintf(message, sizeof message, fmt, args); }

enum class policy { cont, remount_ro, panic };

// Mount options win over the volume's own setting, and among them the strictest wins. With no
// errors option set, the super block's s_errors decides, and a value it does not recognize means
// continue.
policy error_policy(super_block* sb) {
    ext3_sb_info* s = EXT3_SB(sb);
    u32 opt = s->s_mount_opt;
    if (opt & EXT3_MOUNT_ERRORS_PANIC) return policy::panic;
    if (opt & EXT3_MOUNT_ERRORS_RO) return policy::remount_ro;
    if (opt & EXT3_MOUNT_ERRORS_CONT) return policy::cont;
    switch (le16_to_cpu(s->s_es->s_errors)) {
    case EXT2_ERRORS_RO: return policy::remount_ro;
    case EXT2_ERRORS_PANIC: return policy::panic;
    default: return policy::cont;
    }
}

// Marks the volume as having errors, then carries out the policy. The mark goes into memory even
// on a read-only mount, but there nothing is aborted or written.
void apply_error_policy(super_block* sb) {
    ext3_sb_info* s = EXT3_SB(sb);
    ext2_super_block* es = s->s_es;
    s->s_mount_state |= EXT2_ERROR_FS;
    es->s_state = cpu_to_le16(u16(le16_to_cpu(es->s_state) | EXT2_ERROR_FS));
    if (sb->sb_flags & SB_RDONLY) return;
    policy p = error_policy(sb);
    if (p != policy::cont) {
        // The journal is aborted before any panic or remount, so that no later transaction commits
        // on top of the damage.
        s->s_mount_opt |= EXT3_MOUNT_ABORT;
        if (s->s_journal) journal_abort(s->s_journal, -EIO);
    }
    if (p == policy::panic) panic("EXT3-fs (device %s): panic forced after error\n", bdevname(sb->sb_dev));
    if (p == policy::remount_ro) {
        printk(KERN_CRIT "Remounting filesystem read-only\n");
        sb->sb_flags |= SB_RDONLY;
    }
    // Waits for the write, so the error mark has been sent to the disk before the failing
    // operation goes on. The panic branch does not get this far.
    ext3_write_super_block(sb, es, 1);
}

}  // namespace

// Returns a constant string for known errors; otherwise the text is put in the caller's buffer, so
// it lives no longer than that. An errnum of -28 gives "error 28", and without a buffer the result
// is null.
const char* ext3_error_text(super_block* sb, int errnum, char buffer[16]) {
    switch (errnum) {
    case -EIO: return "IO failure";
    case -ENOMEM: return "Out of memory";
    case -EROFS:
        // The same error number covers an aborted journal and a plain read-only mount; the
        // journal's state tells them apart. A null super block counts as aborted.
        if (!sb || (EXT3_SB(sb)->s_journal && is_journal_aborted(EXT3_SB(sb)->s_journal)))
            return "Journal has aborted";
        return "Readonly filesystem";
    default:
        if (!buffer) return nullptr;
        snprintf(buffer, 16, "error %d", -errnum);
        return buffer;
    }
}

void ext3_report_error(super_block* sb, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format(fmt, args);
    va_end(args);
    printk(KERN_CRIT "EXT3-fs error (device %s): %s: %s\n", bdevname(sb->sb_dev), function, message);
    apply_error_policy(sb);
}

void ext3_report_errno(super_block* sb, const char* function, int errnum) {
    char buffer[16];
    const char* text = ext3_error_text(sb, errnum, buffer);
    printk(KERN_CRIT "EXT3-fs error (device %s) in %s: %s\n", bdevname(sb->sb_dev), function, text);
    apply_error_policy(sb);
}

// Unlike ext3_report_error, this makes the mount read-only and aborts the journal even when the
// policy is to continue. It writes no super block itself.
void ext3_abort(super_block* sb, const char* function, const char* fmt, ...) {
    printk(KERN_CRIT "ext3_abort called.\n");
    va_list args;
    va_start(args, fmt);
    format(fmt, args);
    va_end(args);
    if (error_policy(sb) == policy::panic)
        panic("EXT3-fs panic (device %s): %s: %s\n", bdevname(sb->sb_dev), function, message);
    printk(KERN_CRIT "EXT3-fs abort (device %s): %s: %s\n", bdevname(sb->sb_dev), function, message);
    // A mount that is already read-only has nothing left to stop, so repeated calls end here after
    // the message.
    if (sb->sb_flags & SB_RDONLY) return;
    printk(KERN_CRIT "Remounting filesystem read-only\n");
    ext3_sb_info* s = EXT3_SB(sb);
    s->s_mount_state |= EXT2_ERROR_FS;
    sb->sb_flags |= SB_RDONLY;
    s->s_mount_opt |= EXT3_MOUNT_ABORT;
    if (s->s_journal) journal_abort(s->s_journal, -EIO);
}

void ext3_report_panic(super_block* sb, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format(fmt, args);
    va_end(args);
    sb->sb_flags |= SB_RDONLY;
    panic("EXT3-fs panic (device %s): %s: %s\n", bdevname(sb->sb_dev), function, message);
}

// Errors raised through this table run ext3's policy, including its journal abort.
constinit const ext2_reports ext3_reports = {
    .error = ext3_report_error,
    .panic = ext3_report_panic,
    .group_desc = "ext3_get_group_desc",
};

// Only prints: the error state and the mount are left alone.
void ext3_report_warning(super_block* sb, const char* function, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format(fmt, args);
    va_end(args);
    printk(KERN_WARNING "EXT3-fs warning (device %s): %s: %s\n", bdevname(sb->sb_dev), function, message);
}

// Stamps the write time and marks the buffer dirty. With wait zero the write is left for later;
// otherwise it is started and waited for here, so the caller must be able to sleep.
void ext3_write_super_block(super_block* sb, ext2_super_block* es, int wait) {
    buffer_head* bh = EXT3_SB(sb)->s_sbh;
    es->s_wtime = cpu_to_le32(u32(xtime.tv_sec));
    mark_buffer_dirty(bh);
    if (wait) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
    }
}

// Does nothing beyond revision 0. The fixed first inode and inode size of the old format are
// filled in before the revision is raised, since readers of revision 1 take them from these
// fields. The change is made in memory only; the buffer is not marked dirty here.
void ext3_update_dynamic_rev(super_block* sb) {
    ext2_super_block* es = EXT3_SB(sb)->s_es;
    if (le32_to_cpu(es->s_rev_level) > 0) return;
    ext3_report_warning(sb, "ext3_update_dynamic_rev",
                        "updating to rev %d because of new feature flag, running e2fsck is recommended", 1);
    es->s_first_ino = cpu_to_le32(EXT2_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT2_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(1);
}
