// Mounting an ext3 volume: the super block and its journal (in an inode or on a device of its
// own), recovery and orphan clean-up, the data mode, the on-disk state while mounted, and the
// super-block operations.
#include "ext3.h"
#include <tavek/buffer_head.h>
#include <tavek/block_dev.h>
#include <tavek/blkdev.h>
#include <tavek/dcache.h>
#include <tavek/statfs.h>
#include <tavek/slab.h>
#include <tavek/random.h>
#include <tavek/file_table.h>
#include <tavek/writeback.h>
#include <tavek/time.h>
#include <tavek/string.h>
#include <tavek/init.h>
#include <tavek/initcalls.h>
#include <tavek/errno.h>
#include <tavek/timer.h>
#include <tavek/attr.h>

namespace {

// Commit intervals past this many seconds are taken as this many: seconds times ticks must
// stay inside a word.
constexpr unsigned long MAX_COMMIT_SECONDS = 0x7fffffff / HZ;

// Counts sb_block in units of 1024 bytes whatever the buffer size is. For sb_block 1, 1024-byte
// buffers give block 1 at offset 0, and 4096-byte buffers give block 0 at offset 1024. The product
// is 64 bits wide so that it cannot wrap. *es points into the returned buffer and lasts only as
// long as that does; it is not set when the read fails.
buffer_head* read_super_buffer(dev_t dev, u32 sb_block, u32 blocksize, ext2_super_block** es) {
    u64 byte = u64(sb_block) * EXT2_MIN_BLOCK_SIZE;
    buffer_head* bh = bread(dev, u32(byte / blocksize), blocksize);
    if (bh) *es = reinterpret_cast<ext2_super_block*>(bh->b_data + byte % blocksize);
    return bh;
}

// The whole value has to be a number: "8k" is refused because parsing stops at the k. Base 0 also
// accepts hexadecimal with 0x and octal with a leading 0.
bool parse_number(const char* name, char* value, unsigned long* out) {
    if (!value || !*value) {
        printk(KERN_NOTICE "EXT3-fs: the %s option needs an argument\n", name);
        return false;
    }
    char* rest;
    *out = simple_strtoul(value, &rest, 0);
    if (*rest) {
        printk(KERN_NOTICE "EXT3-fs: Invalid %s argument: %s\n", name, rest);
        return false;
    }
    return true;
}

// Returns 1 when the options were taken and 0 at the first bad one. Options before the bad one
// have already changed s by then, which is why ext3_remount keeps a copy to put back. During a
// remount, journal= is refused and data= may only repeat the current mode.
int parse_options(char* options, u32* sb_block, ext3_sb_info* s, u32* inum, int is_remount) {
    char* value;
    for (char* rest = options; char* name = ext2_next_option(&rest, &value);) {
        unsigned long number;
        if (!strcmp(name, "bsddf")) {
            s->s_mount_opt &= ~EXT3_MOUNT_MINIX_DF;
        } else if (!strcmp(name, "nouid32")) {
            s->s_mount_opt |= EXT3_MOUNT_NO_UID32;
        } else if (!strcmp(name, "abort")) {
            s->s_mount_opt |= EXT3_MOUNT_ABORT;
        } else if (!strcmp(name, "check")) {
            if (!value || !*value || !strcmp(value, "none")) s->s_mount_opt &= ~EXT3_MOUNT_CHECK;
            else printk(KERN_ERR "EXT3 Check option not supported\n");
        } else if (!strcmp(name, "debug")) {
            s->s_mount_opt |= EXT3_MOUNT_DEBUG;
        } else if (!strcmp(name, "errors")) {
            if (!value || !*value) {
                printk(KERN_NOTICE "EXT3-fs: the %s option needs an argument\n", name);
                return 0;
            }
            u32 policy;
            if (!strcmp(value, "continue")) policy = EXT3_MOUNT_ERRORS_CONT;
            else if (!strcmp(value, "remount-ro")) policy = EXT3_MOUNT_ERRORS_RO;
            else if (!strcmp(value, "panic")) policy = EXT3_MOUNT_ERRORS_PANIC;
            else {
                printk(KERN_ERR "EXT3-fs: Invalid errors option: %s\n", value);
                return 0;
            }
            // The policies exclude one another, so the old bit goes before the new one is set;
            // with errors= given twice, the last wins.
            s->s_mount_opt &= ~(EXT3_MOUNT_ERRORS_CONT | EXT3_MOUNT_ERRORS_RO | EXT3_MOUNT_ERRORS_PANIC);
            s->s_mount_opt |= policy;
        } else if (!strcmp(name, "grpid") || !strcmp(name, "bsdgroups")) {
            s->s_mount_opt |= EXT3_MOUNT_GRPID;
        } else if (!strcmp(name, "minixdf")) {
            s->s_mount_opt |= EXT3_MOUNT_MINIX_DF;
        } else if (!strcmp(name, "nocheck")) {
            s->s_mount_opt &= ~EXT3_MOUNT_CHECK;
        } else if (!strcmp(name, "nogrpid") || !strcmp(name, "sysvgroups")) {
            s->s_mount_opt &= ~EXT3_MOUNT_GRPID;
        } else if (!strcmp(name, "resgid")) {
            if (!parse_number(name, value, &number)) return 0;
            s->s_resgid = gid_t(number);
        } else if (!strcmp(name, "resuid")) {
            if (!parse_number(name, value, &number)) return 0;
            s->s_resuid = uid_t(number);
        } else if (!strcmp(name, "sb")) {
            if (!parse_number(name, value, &number)) return 0;
            *sb_block = u32(number);
        } else if (!strcmp(name, "grpquota") || !strcmp(name, "noquota") || !strcmp(name, "quota") ||
                   !strcmp(name, "usrquota")) {
        } else if (!strcmp(name, "journal")) {
            // A mounted volume already runs on a journal, which cannot be exchanged underneath it.
            if (is_remount) {
                printk(KERN_ERR "EXT3-fs: cannot specify journal on remount\n");
                return 0;
            }
            // The word update asks load_journal_at_mount to upgrade the journal's format; anything
            // else must be the number of an inode on which make_journal builds a new journal.
            if (value && !strcmp(value, "update")) {
                s->s_mount_opt |= EXT3_MOUNT_UPDATE_JOURNAL;
            } else {
                if (!parse_number(name, value, &number)) return 0;
                *inum = u32(number);
            }
        } else if (!strcmp(name, "noload")) {
            s->s_mount_opt |= EXT3_MOUNT_NOLOAD;
        } else if (!strcmp(name, "data")) {
            if (!value || !*value) {
                printk(KERN_NOTICE "EXT3-fs: the %s option needs an argument\n", name);
                return 0;
            }
            u32 mode;
            if (!strcmp(value, "journal")) mode = EXT3_MOUNT_JOURNAL_DATA;
            else if (!strcmp(value, "ordered")) mode = EXT3_MOUNT_ORDERED_DATA;
            else if (!strcmp(value, "writeback")) mode = EXT3_MOUNT_WRITEBACK_DATA;
            else {
                printk(KERN_ERR "EXT3-fs: Invalid data option: %s\n", value);
                return 0;
            }
            if (is_remount) {
                // Repeating the current mode is allowed, so the option string used at mount time
                // can be passed again.
                if ((s->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != mode) {
                    printk(KERN_ERR "EXT3-fs: cannot change data mode on remount\n");
                    return 0;
                }
            } else {
                s->s_mount_opt = (s->s_mount_opt & ~EXT3_MOUNT_DATA_FLAGS) | mode;
            }
        } else if (!strcmp(name, "commit")) {
            if (!parse_number(name, value, &number)) return 0;
            if (number > MAX_COMMIT_SECONDS) number = MAX_COMMIT_SECONDS;
            // Kept in ticks. commit=0 stores 0, which hand_commit_interval takes as no request.
            s->s_commit_interval = number * HZ;
        } else {
            printk(KERN_ERR "EXT3-fs: Unrecognized mount option %s\n", name);
            return 0;
        }
    }
    return 1;
}

int check_descriptors(super_block* sb) {
    return ext2_check_group_descs(sb, ext3_report_error, "ext3_check_descriptors");
}

// Zero leaves the journal with the interval it already has. Called when the journal is opened and
// again on remount, so a new commit= takes effect without a fresh mount.
void hand_commit_interval(super_block* sb, journal* j) {
    if (EXT3_SB(sb)->s_commit_interval) j->j_commit_ticks = int(EXT3_SB(sb)->s_commit_interval);
}

// On success the journal keeps the inode reference taken by iget; the failure paths put it back
// here. Null stands for failure of whatever kind, with the reason in the log.
journal* journal_from_inode(super_block* sb, u32 inum) {
    inode* i = iget(sb, inum);
    if (!i) {
        printk(KERN_ERR "EXT3-fs: no journal found.\n");
        return nullptr;
    }
    if (!i->i_nlink) {
        // Marked bad before the iput, which could otherwise take an inode without links as one to
        // delete.
        make_bad_inode(i);
        iput(i);
        printk(KERN_ERR "EXT3-fs: journal inode is deleted.\n");
        return nullptr;
    }
    if (is_bad_inode(i) || !S_ISREG(i->i_mode)) {
        printk(KERN_ERR "EXT3-fs: invalid journal inode.\n");
        iput(i);
        return nullptr;
    }
    journal* j = journal_init_inode(i);
    if (!j) {
        printk(KERN_ERR "EXT3-fs: Could not load journal inode\n");
        iput(i);
        return nullptr;
    }
    // Covers both a journal about to be loaded and one about to be created, since both callers get
    // theirs here.
    hand_commit_interval(sb, j);
    return j;
}

// Does nothing when the journal lies in an inode, so the failure paths and the unmount can call it
// without asking. The field is cleared before the device is released, which makes a second call
// harmless.
void close_journal_device(ext3_sb_info* s) {
    if (!s->s_journal_bdev) return;
    bdev* b = s->s_journal_bdev;
    s->s_journal_bdev = nullptr;
    // Written out first, because the next step drops the device's cached buffers.
    fsync_no_super(dev_t(b->bd_dev));
    __invalidate_buffers(dev_t(b->bd_dev), 0);
    blkdev_put(b, BDEV_FS);
}

// Opens the device and accepts it only if its super block is marked as a journal device, its UUID
// is the one this volume recorded, it has room for a log and it has exactly one user. A failure
// after the open goes through out, which releases the buffer and the device.
journal* journal_from_device(super_block* sb, dev_t dev) {
    ext3_sb_info* s = EXT3_SB(sb);
    bdev* b = bdget(dev);
    if (!b) return nullptr;
    int err = blkdev_get(b, FMODE_READ | FMODE_WRITE, 0, BDEV_FS);
    if (err) {
        printk(KERN_ERR "EXT3: failed to open journal device %s: %d\n", bdevname(dev), err);
        return nullptr;
    }
    // Recorded before the checks, so that close_journal_device finds the device if one of them
    // fails.
    s->s_journal_bdev = b;
    u32 blocksize = sb->sb_blocksize;
    journal* j = nullptr;
    ext2_super_block* es;
    buffer_head* bh = nullptr;
    u32 start, length;
    // A device cannot be read in blocks smaller than its sectors, and the log uses the volume's
    // block size.
    if (u32(blk_hardsect_size(dev)) > blocksize) {
        printk(KERN_ERR "EXT3-fs: blocksize too small for journal device.\n");
        goto out;
    }
    set_blocksize(dev, int(blocksize));
    bh = read_super_buffer(dev, 1, blocksize, &es);
    if (!bh) {
        printk(KERN_ERR "EXT3-fs: couldn't read superblock of external journal\n");
        goto out;
    }
    if (le16_to_cpu(es->s_magic) != EXT2_SUPER_MAGIC ||
        !(le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)) {
        printk(KERN_ERR "EXT3-fs: external journal has bad superblock\n");
        goto out;
    }
    // Guards against replaying the log of some other volume onto this one.
    if (memcmp(s->s_es->s_journal_uuid, es->s_uuid, 16)) {
        printk(KERN_ERR "EXT3-fs: journal UUID does not match\n");
        goto out;
    }
    // The log begins in the block after the super block: 1024-byte blocks give 1 + 1 = 2, and
    // 4096-byte blocks give 0 + 1 = 1.
    start = u32(u64(EXT2_MIN_BLOCK_SIZE) / blocksize) + 1;
    length = le32_to_cpu(es->s_blocks_count);
    brelse(bh);
    // Cleared so that a later jump to out does not release the buffer again.
    bh = nullptr;
    if (length <= start) {
        printk(KERN_ERR "EXT3-fs: external journal has bad superblock\n");
        goto out;
    }
    j = journal_init_dev(dev, sb->sb_dev, start, length, int(blocksize));
    if (!j) {
        printk(KERN_ERR "EXT3-fs: failed to create device journal\n");
        goto out;
    }
    // The journal's own super block has to be in memory before js_users can be checked, hence the
    // read and the wait.
    ll_rw_block(READ, 1, &j->j_sb_bh);
    wait_on_buffer(j->j_sb_bh);
    if (!buffer_uptodate(j->j_sb_bh)) {
        printk(KERN_ERR "EXT3-fs: I/O error on journal device\n");
        journal_destroy(j);
        j = nullptr;
        goto out;
    }
    // The journal stores its fields big-endian, unlike the little-endian ext3 super block. A log
    // shared by several volumes is refused.
    if (be32_to_cpu(j->j_sb->js_users) != 1) {
        printk(KERN_ERR "EXT3-fs: External journal has more than one user (unsupported) - %d\n",
               int(be32_to_cpu(j->j_sb->js_users)));
        journal_destroy(j);
        j = nullptr;
        goto out;
    }
    hand_commit_interval(sb, j);
    return j;
out:
    brelse(bh);
    close_journal_device(s);
    return nullptr;
}

// Carries an error that an earlier mount left in the journal over to the volume's state, in memory
// and on disk, so that it calls for a check. Returns at once if the journal recorded none. It
// takes the journal from s_journal, so that must be set before the call.
void clear_journal_err(super_block* sb, ext2_super_block* es) {
    journal* j = EXT3_SB(sb)->s_journal;
    int err = journal_errno(j);
    if (!err) return;
    char buffer[16];
    ext3_report_warning(sb, "ext3_clear_journal_err", "Filesystem error recorded from previous mount: %s",
                        ext3_error_text(sb, err, buffer));
    ext3_report_warning(sb, "ext3_clear_journal_err", "Marking fs in need of filesystem check.");
    EXT3_SB(sb)->s_mount_state |= EXT2_ERROR_FS;
    es->s_state = cpu_to_le16(u16(le16_to_cpu(es->s_state) | EXT2_ERROR_FS));
    ext3_write_super_block(sb, es, 1);
    // Cleared last: a crash before this point leaves the error in the journal, and the next mount
    // finds it again.
    journal_clear_err(j);
}

// Finds the journal by inode number or by device, loads it and, if the volume asks for recovery,
// replays it. s_journal is set only on success; a failure after the journal was opened destroys it
// here, so the caller must not destroy it again.
int load_journal_at_mount(super_block* sb, ext2_super_block* es) {
    ext3_sb_info* s = EXT3_SB(sb);
    u32 inum = le32_to_cpu(es->s_journal_inum);
    dev_t journal_dev = dev_t(le32_to_cpu(es->s_journal_dev));
    bool writable = !is_read_only(sb->sb_dev);
    // Replay writes to the volume even for a read-only mount, so a device that cannot be written
    // has to be refused.
    if (le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_RECOVER) {
        if (sb->sb_flags & SB_RDONLY) {
            printk(KERN_INFO "EXT3-fs: INFO: recovery required on readonly filesystem.\n");
            if (!writable) {
                printk(KERN_ERR "EXT3-fs: write access unavailable, cannot proceed.\n");
                return -EROFS;
            }
            printk(KERN_INFO "EXT3-fs: write access will be enabled during recovery.\n");
        }
    }
    // Only one of the two may be set, as nothing here tells which log would be the current one.
    if (inum && journal_dev) {
        printk(KERN_ERR "EXT3-fs: filesystem has both journal and inode journals!\n");
        return -EINVAL;
    }
    journal* j = inum ? journal_from_inode(sb, inum) : journal_from_device(sb, journal_dev);
    if (!j) return -EINVAL;
    if (writable && (s->s_mount_opt & EXT3_MOUNT_UPDATE_JOURNAL)) {
        int err = journal_update_format(j);
        if (err) {
            printk(KERN_ERR "EXT3-fs: error updating journal.\n");
            journal_destroy(j);
            return err;
        }
    }
    int err = 0;
    // Without the recovery flag the log holds nothing that is still wanted, so it is wiped before
    // the load and old records are not replayed.
    if (!(le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_RECOVER)) err = journal_wipe(j, writable);
    if (!err) err = journal_load(j);
    if (err) {
        printk(KERN_ERR "EXT3-fs: error loading journal.\n");
        journal_destroy(j);
        return err;
    }
    // Set before clear_journal_err, which reads the journal from there.
    s->s_journal = j;
    clear_journal_err(sb, es);
    return 0;
}

// Builds a fresh journal on an existing inode, the one named by journal=. The inode has to be a
// regular file with a link, as journal_from_inode checks.
int make_journal(super_block* sb, ext2_super_block* es, u32 inum) {
    if (sb->sb_flags & SB_RDONLY) {
        printk(KERN_ERR "EXT3-fs: readonly filesystem when trying to create journal.\n");
        return -EROFS;
    }
    journal* j = journal_from_inode(sb, inum);
    if (!j) return -EINVAL;
    printk(KERN_INFO "EXT3-fs: creating new journal on inode %d\n", int(inum));
    if (journal_create(j)) {
        printk(KERN_ERR "EXT3-fs: error creating journal.\n");
        journal_destroy(j);
        return -EIO;
    }
    EXT3_SB(sb)->s_journal = j;
    ext3_update_dynamic_rev(sb);
    // The journal is in use from now on, so a crash must lead to a replay. The flags and the inode
    // number go out in the same super-block write, which means the disk does not get one without
    // the other.
    es->s_feature_incompat |= cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
    es->s_feature_compat |= cpu_to_le32(EXT3_FEATURE_COMPAT_HAS_JOURNAL);
    es->s_journal_inum = cpu_to_le32(inum);
    sb->sb_dirt = 1;
    ext3_write_super_block(sb, es, 1);
    return 0;
}

// Returns the bits to add to sb_flags: SB_RDONLY if the revision is too high, otherwise 0. A
// read-only mount stops after that test, so its mount count, times and flags stay as they were.
int mount_setup(super_block* sb, ext2_super_block* es, int read_only) {
    ext3_sb_info* s = EXT3_SB(sb);
    int result = 0;
    if (le32_to_cpu(es->s_rev_level) > 1) {
        printk(KERN_ERR "EXT3-fs warning: revision level too high, forcing read-only mode\n");
        result = SB_RDONLY;
    }
    if (read_only) return result;
    // Signed on purpose: a stored 0xffff reads as -1 and switches the mount-count warning off,
    // while 0 is replaced by the default below.
    s16 max_mounts = s16(le16_to_cpu(u16(es->s_max_mnt_count)));
    // At most one of these warnings is printed, the first that applies.
    if (!(s->s_mount_state & EXT2_VALID_FS))
        printk(KERN_WARNING "EXT3-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
    else if (s->s_mount_state & EXT2_ERROR_FS)
        printk(KERN_WARNING "EXT3-fs warning: mounting fs with errors, running e2fsck is recommended\n");
    else if (max_mounts >= 0 && le16_to_cpu(es->s_mnt_count) >= u16(max_mounts))
        printk(KERN_WARNING "EXT3-fs warning: maximal mount count reached, running e2fsck is recommended\n");
    else if (le32_to_cpu(es->s_checkinterval) &&
             u64(le32_to_cpu(es->s_lastcheck)) + le32_to_cpu(es->s_checkinterval) <= u64(xtime.tv_sec))
        printk(KERN_WARNING "EXT3-fs warning: checktime reached, running e2fsck is recommended\n");
    if (!max_mounts) es->s_max_mnt_count = s16(cpu_to_le16(EXT2_DFL_MAX_MNT_COUNT));
    ext3_le16_add(&es->s_mnt_count, 1);
    es->s_mtime = cpu_to_le32(u32(xtime.tv_sec));
    ext3_update_dynamic_rev(sb);
    // Stays on disk while the volume is writable, so that a crash leaves a request for replay
    // behind. The revision is raised just before, since revision 0 volumes are not expected to
    // carry feature flags.
    es->s_feature_incompat |= cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
    ext3_write_super_block(sb, es, 1);
    if (s->s_mount_opt & EXT3_MOUNT_DEBUG)
        printk(KERN_INFO "[EXT3 FS %s, %s, bs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", "2.4-0.9.19",
               "19 August 2002", (unsigned long)sb->sb_blocksize, (unsigned long)s->s_groups_count,
               (unsigned long)s->s_blocks_per_group, (unsigned long)s->s_inodes_per_group,
               (unsigned long)s->s_mount_opt);
    printk(KERN_INFO "EXT3 FS 2.4-0.9.19, 19 August 2002 on %s, ", bdevname(sb->sb_dev));
    if (s->s_journal->j_log_inode) printk("internal journal\n");
    else printk("external journal on %s\n", bdevname(s->s_journal->j_log_dev));
    return result;
}

// Finishes what a crash cut short, following the chain from s_last_orphan. An inode that still has
// links was being truncated, so the truncate is run again; one without links is deleted by the
// last iput. Needs the journal and the root inode in place, as it changes the volume.
void orphan_cleanup(super_block* sb, ext2_super_block* es) {
    if (!es->s_last_orphan) return;
    ext3_sb_info* s = EXT3_SB(sb);
    // The clean-up has to write, so a read-only flag is lifted here and put back on both ways out.
    u32 saved_rdonly = sb->sb_flags & SB_RDONLY;
    if (saved_rdonly) {
        printk(KERN_INFO "EXT3-fs: %s: orphan cleanup on readonly fs\n", bdevname(sb->sb_dev));
        sb->sb_flags &= ~SB_RDONLY;
    }
    if (s->s_mount_state & EXT2_ERROR_FS) {
        // A volume with recorded errors may have a damaged chain, so the chain is dropped rather
        // than followed.
        es->s_last_orphan = 0;
        sb->sb_flags |= saved_rdonly;
        return;
    }
    int nr_orphans = 0, nr_truncates = 0;
    while (es->s_last_orphan) {
        inode* i = ext3_orphan_get(sb, le32_to_cpu(es->s_last_orphan));
        if (!i) {
            // An inode that cannot be fetched hides the rest of the chain, since the next link is
            // stored in it.
            es->s_last_orphan = 0;
            break;
        }
        // ext3_orphan_del ignores an inode that is not on this list. Taking a listed one off moves
        // s_last_orphan to the next link, and that is what drives the loop: a chain of 15 then 12
        // has its head at 12 after the first round.
        list_add(&EXT3_I(i)->i_orphan, &s->s_orphan);
        if (i->i_nlink) {
            printk(KERN_DEBUG "%s: truncating inode %ld to %lld bytes\n", "ext3_orphan_cleanup", long(i->i_ino),
                   (long long)i->i_size);
            ext3_truncate(i);
            nr_truncates++;
        } else {
            printk(KERN_DEBUG "%s: deleting unreferenced inode %ld\n", "ext3_orphan_cleanup", long(i->i_ino));
            nr_orphans++;
        }
        // Saved for the test below, because the inode may be gone after iput.
        u32 ino = u32(i->i_ino);
        // A truncate that could not finish leaves the inode listed; the list must be empty
        // again before the unmount.
        if (i->i_nlink && !list_empty(&EXT3_I(i)->i_orphan)) ext3_orphan_del(nullptr, i);
        iput(i);
        // A chain that names the same inode again (a loop, or a clean-up that could not take
        // it off) would hold the mount here for ever.
        if (le32_to_cpu(es->s_last_orphan) == ino) {
            ext3_report_warning(sb, "ext3_orphan_cleanup", "orphan chain loops at inode %lu", (unsigned long)ino);
            es->s_last_orphan = 0;
            break;
        }
    }
    if (nr_orphans)
        printk(KERN_INFO "EXT3-fs: %s: %d orphan inode%s deleted\n", bdevname(sb->sb_dev), nr_orphans,
               nr_orphans == 1 ? "" : "s");
    if (nr_truncates)
        printk(KERN_INFO "EXT3-fs: %s: %d truncate%s cleaned up\n", bdevname(sb->sb_dev), nr_truncates,
               nr_truncates == 1 ? "" : "s");
    sb->sb_flags |= saved_rdonly;
}

// Brings the logged changes home and, on a read-only mount, clears the recovery flag, as no new
// changes will be logged. A writable mount keeps the flag. The flush has to come first: without
// the flag, the next mount would wipe a log that was still needed.
void finish_recovery(super_block* sb, ext2_super_block* es) {
    journal_flush(EXT3_SB(sb)->s_journal);
    if ((le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_RECOVER) && (sb->sb_flags & SB_RDONLY)) {
        es->s_feature_incompat &= ~cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
        // The super block is written right here, so no later write-out is due.
        sb->sb_dirt = 0;
        ext3_write_super_block(sb, es, 1);
    }
}

void ext3_put_super(super_block* sb) {
    ext3_sb_info* s = EXT3_SB(sb);
    ext2_super_block* es = s->s_es;
    // Everything goes home first: a write that fails there aborts the journal, whose log
    // then still holds the only copy, and the volume keeps asking for its recovery.
    if (!(sb->sb_flags & SB_RDONLY) && !is_journal_aborted(s->s_journal)) journal_flush(s->s_journal);
    // Remembered now, because the journal is gone when the flag is decided.
    bool aborted = is_journal_aborted(s->s_journal);
    journal_destroy(s->s_journal);
    s->s_journal = nullptr;
    if (!(sb->sb_flags & SB_RDONLY)) {
        if (!aborted) es->s_feature_incompat &= ~cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
        // Puts back the state tracked in memory, including an error bit gathered during the mount.
        es->s_state = cpu_to_le16(s->s_mount_state);
        ext3_write_super_block(sb, es, 1);
    }
    ext2_release_descriptors(s, s->s_gdb_count);
    ext2_release_bitmaps(s);
    brelse(s->s_sbh);
    s->s_sbh = nullptr;
    // Lists the leftovers before the assertion below stops on them, so the log shows which inodes
    // were forgotten.
    if (!list_empty(&s->s_orphan)) {
        printk(KERN_ERR "sb orphan head is %d\n", int(le32_to_cpu(es->s_last_orphan)));
        printk(KERN_ERR "sb_info orphan list:\n");
        list_for_each(l, &s->s_orphan) {
            ext3_inode_info* ei = list_entry(l, ext3_inode_info, i_orphan);
            printk(KERN_ERR "  inode at %p: next %d\n", static_cast<void*>(ei), int(ei->i_dtime));
        }
    }
    J_ASSERT(list_empty(&s->s_orphan));
    __invalidate_buffers(sb->sb_dev, 0);
    // Only after journal_destroy, which may still write to the journal's device.
    close_journal_device(s);
}

// Starts a commit and does not wait for it; ext3_sync_volume is the variant that does. The
// assertion demands that the caller holds the super-block lock.
void ext3_super_write(super_block* sb) {
    J_ASSERT(sb->sb_lock.count <= 0);
    // Cleared before the commit starts, so that a handle stopped meanwhile can mark the super
    // block again without the mark being lost.
    sb->sb_dirt = 0;
    journal* j = EXT3_SB(sb)->s_journal;
    if (j) log_start_commit(j, nullptr);
}

int ext3_sync_volume(super_block* sb) {
    sb->sb_dirt = 0;
    journal* j = EXT3_SB(sb)->s_journal;
    // The inner call returns the number of the transaction it asked for, and the outer one waits
    // for that transaction.
    if (j) log_wait_commit(j, log_start_commit(j, nullptr));
    return 0;
}

// Holds off new handles and empties the log, so the disk alone gives a consistent image until
// ext3_thaw. It returns with updates still locked, and the two calls must come in pairs.
void ext3_freeze(super_block* sb) {
    sb->sb_dirt = 0;
    if (sb->sb_flags & SB_RDONLY) return;
    journal* j = EXT3_SB(sb)->s_journal;
    // Waiting for running handles with the lock held could hang: one of them may be in
    // ext3_orphan_add, waiting for this same lock. The caller gets the lock back below.
    ext3_unlock_super(sb);
    journal_lock_updates(j);
    journal_flush(j);
    ext3_lock_super(sb);
    ext2_super_block* es = EXT3_SB(sb)->s_es;
    // The log is empty after the flush, so a copy taken now mounts without a replay.
    es->s_feature_incompat &= ~cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
    ext3_write_super_block(sb, es, 1);
}

void ext3_thaw(super_block* sb) {
    if (sb->sb_flags & SB_RDONLY) return;
    ext3_lock_super(sb);
    ext2_super_block* es = EXT3_SB(sb)->s_es;
    // Back on disk before updates are let in again; otherwise a crash right after the thaw would
    // leave new log records that no mount replays.
    es->s_feature_incompat |= cpu_to_le32(EXT3_FEATURE_INCOMPAT_RECOVER);
    ext3_write_super_block(sb, es, 1);
    ext3_unlock_super(sb);
    journal_unlock_updates(EXT3_SB(sb)->s_journal);
}

// The third argument is true unless minixdf was given.
int ext3_statistics(super_block* sb, statfs* buf) {
    return ext2_fill_statfs(sb, buf, !(EXT3_SB(sb)->s_mount_opt & EXT3_MOUNT_MINIX_DF), ext3_total_free_blocks(sb),
                            ext3_total_free_inodes(sb));
}

// Applies new options and, if asked, switches between read-only and writable. Rejected options
// leave the settings as they were.
int ext3_remount(super_block* sb, int* flags, char* data) {
    ext3_sb_info* s = EXT3_SB(sb);
    ext2_super_block* es = s->s_es;
    // sb= and journal numbers have no use on a mounted volume, so they land in variables that are
    // thrown away.
    u32 ignored_sb = 0, ignored_inum = 0;
    ext3_sb_info saved = *s;
    if (!parse_options(data, &ignored_sb, s, &ignored_inum, 1)) {
        *s = saved;
        return -EINVAL;
    }
    if (s->s_mount_opt & EXT3_MOUNT_ABORT) ext3_abort(sb, "ext3_remount", "Abort forced by user");
    hand_commit_interval(sb, s->s_journal);
    if ((u32(*flags) & SB_RDONLY) == (sb->sb_flags & SB_RDONLY)) return 0;
    // After a forced abort the journal can take no further changes, so a change of access mode is
    // refused.
    if (s->s_mount_opt & EXT3_MOUNT_ABORT) return -EROFS;
    if (u32(*flags) & SB_RDONLY) {
        // Set before finish_recovery, which clears the recovery flag only when it sees a read-only
        // volume.
        sb->sb_flags |= SB_RDONLY;
        // If the volume was valid at mount time and the disk copy has lost that bit, the state
        // from the mount is restored.
        if (!(le16_to_cpu(es->s_state) & EXT2_VALID_FS) && (s->s_mount_state & EXT2_VALID_FS))
            es->s_state = cpu_to_le16(s->s_mount_state);
        finish_recovery(sb, es);
    } else {
        // These features allow reading but not writing, so they matter only on the way to
        // writable.
        u32 unknown = le32_to_cpu(es->s_feature_ro_compat) & ~EXT2_FEATURE_RO_COMPAT_SUPP;
        if (unknown) {
            printk(KERN_WARNING "EXT3-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n",
                   bdevname(sb->sb_dev), unknown);
            return -EROFS;
        }
        clear_journal_err(sb, es);
        // Read after clear_journal_err, which may just have added the error bit.
        s->s_mount_state = le16_to_cpu(es->s_state);
        // A result other than 0 means that the volume must stay read-only, and *flags tells the
        // caller so.
        if (!mount_setup(sb, es, 0)) sb->sb_flags &= ~SB_RDONLY;
        else *flags |= SB_RDONLY;
    }
    return 0;
}

constexpr super_operations ext3_sops = {
    .read_inode = ext3_inode_read,
    .dirty_inode = ext3_dirty_inode,
    .write_inode = ext3_inode_write,
    .put_inode = ext3_put_inode,
    .delete_inode = ext3_delete_inode,
    .put_super = ext3_put_super,
    .write_super = ext3_super_write,
    .sync_fs = ext3_sync_volume,
    .lockfs = ext3_freeze,
    .unlockfs = ext3_thaw,
    .statfs = ext3_statistics,
    .remount_fs = ext3_remount,
};

// Fills sb from the disk and returns it, or null after undoing what was done. The order is
// options, super block, geometry, group descriptors, journal, root inode and then orphan clean-up,
// each relying on the ones before. The labels at the end run from the latest step to the earliest,
// so a failure jumps to the label for the last thing acquired and falls through the rest. With
// silent set, a missing ext3 signature or journal is not logged.
super_block* ext3_read_volume(super_block* sb, void* data, int silent) {
    ext3_sb_info* s = EXT3_SB(sb);
    memset(s, 0, sizeof *s);
    list_init(&s->s_orphan);
    dev_t dev = sb->sb_dev;
    const char* name = bdevname(dev);
    // The volume's block size is unknown until the super block is read, so the first read uses the
    // sector size, or 1024 if that is smaller.
    u32 blocksize = u32(blk_hardsect_size(dev));
    if (blocksize < EXT2_MIN_BLOCK_SIZE) blocksize = EXT2_MIN_BLOCK_SIZE;
    u32 sb_block = 1, journal_inum = 0;
    if (!parse_options(static_cast<char*>(data), &sb_block, s, &journal_inum, 0)) return nullptr;
    // Keeps the byte position within 32 bits: the largest value allowed is 4194303, and 4194303 *
    // 1024 is 4294966272.
    if (sb_block > 0xffffffffu / EXT2_MIN_BLOCK_SIZE) {
        printk(KERN_NOTICE "EXT3-fs: Invalid sb argument: %lu\n", (unsigned long)sb_block);
        return nullptr;
    }
    if (set_blocksize(dev, int(blocksize)) < 0) {
        printk(KERN_ERR "EXT3-fs: unable to read superblock\n");
        return nullptr;
    }
    ext2_super_block* es;
    buffer_head* bh = read_super_buffer(dev, sb_block, blocksize, &es);
    if (!bh) {
        printk(KERN_ERR "EXT3-fs: unable to read superblock\n");
        return nullptr;
    }
    // Declared here without values, because C++ does not let the gotos below jump past an
    // initialised variable.
    bool needs_recovery;
    u32 unknown, log;
    s->s_es = es;
    sb->sb_magic = le16_to_cpu(es->s_magic);
    if (sb->sb_magic != EXT2_SUPER_MAGIC) {
        if (!silent) printk(KERN_ERR "VFS: Can't find ext3 filesystem on dev %s.\n", name);
        goto failed_mount;
    }
    if (le32_to_cpu(es->s_rev_level) == 0 &&
        (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
        printk(KERN_WARNING "EXT3-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
    // An unknown feature of this kind rules out reading as well, unlike the read-only-compatible
    // ones tested next, which only rule out a writable mount.
    unknown = le32_to_cpu(es->s_feature_incompat) & ~(EXT2_FEATURE_INCOMPAT_FILETYPE | EXT3_FEATURE_INCOMPAT_RECOVER);
    if (unknown) {
        printk(KERN_ERR "EXT3-fs: %s: couldn't mount because of unsupported optional features (%x).\n", name, unknown);
        goto failed_mount;
    }
    unknown = le32_to_cpu(es->s_feature_ro_compat) & ~EXT2_FEATURE_RO_COMPAT_SUPP;
    if (!(sb->sb_flags & SB_RDONLY) && unknown) {
        printk(KERN_ERR "EXT3-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n", name,
               unknown);
        goto failed_mount;
    }
    log = le32_to_cpu(es->s_log_block_size);
    // Only shifts that give 1024 to 4096 are sizes: anything past that would shift the
    // word out.
    if (log > 2) {
        // The shift is done only while it fits an int: 1024 << 20 is 2^30, but one step more would
        // reach the sign bit, so -1 is printed instead.
        printk(KERN_ERR "EXT3-fs: Unsupported filesystem blocksize %d on %s.\n", log < 21 ? int(1024u << log) : -1,
               name);
        goto failed_mount;
    }
    // A stored 2 gives 12 bits and 4096 bytes.
    sb->sb_blocksize_bits = u8(log + 10);
    sb->sb_blocksize = EXT2_MIN_BLOCK_SIZE << log;
    sb->sb_maxbytes = ext3_max_file_size(sb->sb_blocksize_bits);
    if (sb->sb_blocksize != blocksize) {
        if (sb->sb_blocksize < u32(blk_hardsect_size(dev))) {
            printk(KERN_ERR "EXT3-fs: blocksize %d too small for device blocksize %d.\n", int(sb->sb_blocksize),
                   blk_hardsect_size(dev));
            goto failed_mount;
        }
        blocksize = sb->sb_blocksize;
        // The buffer has the wrong size for the volume, and es points into it. Both are replaced
        // by the second read, which finds the same bytes at their new block and offset.
        brelse(bh);
        bh = nullptr;
        set_blocksize(dev, int(blocksize));
        bh = read_super_buffer(dev, sb_block, blocksize, &es);
        if (!bh) {
            printk(KERN_ERR "EXT3-fs: Can't read superblock on 2nd try.\n");
            return nullptr;
        }
        s->s_es = es;
        if (le16_to_cpu(es->s_magic) != EXT2_SUPER_MAGIC) {
            printk(KERN_ERR "EXT3-fs: Magic mismatch, very weird !\n");
            goto failed_mount;
        }
    }
    if (!ext2_read_inode_size(sb, es, KERN_ERR "EXT3-fs")) goto failed_mount;
    log = le32_to_cpu(es->s_log_frag_size);
    // From 22 on the shift would leave 32 bits, so 0 is used; it equals no block size and is
    // refused just below.
    s->s_frag_size = log < 22 ? EXT2_MIN_BLOCK_SIZE << log : 0;
    if (sb->sb_blocksize != s->s_frag_size) {
        printk(KERN_ERR "EXT3-fs: fragsize %lu != blocksize %u (unsupported)\n", (unsigned long)s->s_frag_size,
               unsigned(sb->sb_blocksize));
        goto failed_mount;
    }
    ext2_setup_geometry(sb, es, s->s_resuid, s->s_resgid);
    // Shares the reference held by bh, so the failure path clears this field and releases the
    // buffer once.
    s->s_sbh = bh;
    if (!ext2_check_groups(sb, KERN_ERR "EXT3-fs", KERN_ERR "EXT3-fs: group descriptors corrupted !\n"))
        goto failed_mount;
    // Rounds up: 33 groups with 32 descriptors per block need (33 + 31) / 32 = 2 blocks.
    s->s_gdb_count = (s->s_groups_count + s->s_desc_per_block - 1) / s->s_desc_per_block;
    s->s_group_desc = static_cast<buffer_head**>(kmalloc(s->s_gdb_count * sizeof(buffer_head*), gfp_kernel));
    if (!s->s_group_desc) {
        printk(KERN_ERR "EXT3-fs: not enough memory\n");
        goto failed_mount;
    }
    for (u32 k = 0; k < s->s_gdb_count; k++) {
        // Descriptors start in the block after the super block: for sb_block 1 that is block 2
        // with 1024-byte blocks and block 1 with 4096-byte ones.
        u32 block = u32(u64(sb_block) * EXT2_MIN_BLOCK_SIZE / sb->sb_blocksize) + 1 + k;
        s->s_group_desc[k] = bread(dev, block, sb->sb_blocksize);
        if (!s->s_group_desc[k]) {
            // Only the k blocks read so far are there to release.
            ext2_release_descriptors(s, k);
            printk(KERN_ERR "EXT3-fs: can't read group descriptor %d\n", int(k));
            goto failed_mount;
        }
    }
    if (!check_descriptors(sb)) {
        ext2_release_descriptors(s, s->s_gdb_count);
        printk(KERN_ERR "EXT3-fs: group descriptors corrupted !\n");
        goto failed_mount;
    }
    s->s_loaded_inode_bitmaps = s->s_loaded_block_bitmaps = 0;
    get_random_bytes(&s->s_next_generation, 4);
    // Has to be set before the journal is opened, since iget reads the journal inode through these
    // operations.
    sb->sb_op = &ext3_sops;
    // Taken now, because the journal load and the orphan clean-up change both sources. It only
    // decides whether the recovery message is printed.
    needs_recovery = es->s_last_orphan || (le32_to_cpu(es->s_feature_incompat) & EXT3_FEATURE_INCOMPAT_RECOVER);
    if (!(s->s_mount_opt & EXT3_MOUNT_NOLOAD) &&
        (le32_to_cpu(es->s_feature_compat) & EXT3_FEATURE_COMPAT_HAS_JOURNAL)) {
        // On failure s_journal is still null, so the jump goes past the label that destroys it.
        if (load_journal_at_mount(sb, es)) goto failed_descriptors;
    } else if (journal_inum) {
        if (make_journal(sb, es, journal_inum)) goto failed_descriptors;
    } else {
        if (!silent) printk(KERN_ERR "ext3: No journal on filesystem on %s\n", name);
        goto failed_descriptors;
    }
    switch (s->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) {
    case 0:
        // With no data= option the choice depends on the journal: ordered mode needs revoke
        // records, and a journal that cannot have them gets full data journalling.
        s->s_mount_opt |= journal_check_available_features(s->s_journal, 0, 0, LOG_INCOMPAT_REVOKE)
                              ? EXT3_MOUNT_ORDERED_DATA
                              : EXT3_MOUNT_JOURNAL_DATA;
        break;
    case EXT3_MOUNT_ORDERED_DATA:
    case EXT3_MOUNT_WRITEBACK_DATA:
        if (!journal_check_available_features(s->s_journal, 0, 0, LOG_INCOMPAT_REVOKE)) {
            printk(KERN_ERR "EXT3-fs: Journal does not support requested data journaling mode\n");
            goto failed_journal;
        }
        break;
    default:
        break;
    }
    {
        inode* root = iget(sb, EXT2_ROOT_INO);
        sb->sb_root = root ? d_alloc_root(root) : nullptr;
        if (!sb->sb_root) {
            // d_alloc_root takes over the inode reference only when it succeeds, so on failure it
            // is put here. Once the dentry exists, dput drops both.
            if (root) iput(root);
            printk(KERN_ERR "EXT3-fs: get root inode failed\n");
            goto failed_inodes;
        }
        // A root that is no directory, or has no blocks or no size, cannot be looked up in, so the
        // mount stops before anything uses it.
        if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
            dput(sb->sb_root);
            sb->sb_root = nullptr;
            printk(KERN_ERR "EXT3-fs: corrupt root inode, run e2fsck\n");
            goto failed_inodes;
        }
    }
    // Only adds bits, so a volume that was asked to be read-only cannot become writable here.
    sb->sb_flags |= u32(mount_setup(sb, es, int(sb->sb_flags & SB_RDONLY)));
    s->s_mount_state |= EXT3_ORPHAN_FS;
    orphan_cleanup(sb, es);
    // Must not outlast the clean-up: ext3_put_super writes s_mount_state to disk.
    s->s_mount_state &= ~EXT3_ORPHAN_FS;
    if (needs_recovery) printk(KERN_INFO "EXT3-fs: recovery complete.\n");
    finish_recovery(sb, es);
    printk(KERN_INFO "EXT3-fs: mounted filesystem with %s data mode.\n",
           ext3_data_mode(sb) == EXT3_MOUNT_JOURNAL_DATA    ? "journal"
           : ext3_data_mode(sb) == EXT3_MOUNT_ORDERED_DATA ? "ordered"
                                                            : "writeback");
    return sb;
failed_inodes:
    // The inodes read so far go before the journal they may depend on.
    invalidate_inodes(sb);
failed_journal:
    journal_destroy(s->s_journal);
    s->s_journal = nullptr;
failed_descriptors:
    ext2_release_descriptors(s, s->s_gdb_count);
    close_journal_device(s);
failed_mount:
    // The super block must not keep a pointer to a buffer that is released next.
    s->s_sbh = nullptr;
    brelse(bh);
    return nullptr;
}

constinit file_system_type ext3_fs_type = {"ext3", FSTYPE_REQUIRES_DEV, ext3_read_volume, nullptr, nullptr,
                                           {nullptr, nullptr}};

}  // namespace

u64 ext3_max_file_size(int bits) { return ext2_max_file_size(bits); }

// Forces the running transaction out and returns its result. The abort is tested before the
// read-only case, so lost changes are reported on a read-only volume too, where there is otherwise
// nothing to commit.
int ext3_commit_now(super_block* sb) {
    // A journal that aborted holds changes that never reached the disk: that is no success.
    journal* j = EXT3_SB(sb)->s_journal;
    if (j && is_journal_aborted(j)) return -EIO;
    if (sb->sb_flags & SB_RDONLY) return 0;
    sb->sb_dirt = 0;
    return journal_force_commit(EXT3_SB(sb)->s_journal);
}

extern "C" int __init ext3_boot_init() { return register_filesystem(&ext3_fs_type); }
extern "C" void ext3_exit() { unregister_filesystem(&ext3_fs_type); }
