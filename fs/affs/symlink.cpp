// AFFS soft links: the target is Amiga path text in the link's header ('volume:dir/file',
// a leading "/" for the parent), turned into and out of the "/"-separated form.
#include "affs.h"
#include <tavek/namei.h>
#include <tavek/pagemap.h>
#include <tavek/mm.h>
#include <tavek/string.h>
#include <tavek/kernel.h>
#include <tavek/errno.h>

namespace {

// Translates link text in both directions: affs_symlink stores a target as Amiga text when a link
// is made, and affs_symlink_readpage rebuilds the slash form in a page, which the generic
// page_readlink and page_follow_link then use. Both work on the header block's table area, whose
// size follows from s_hashsize. The volume name and prefix come from the mount options, so a
// remount can change how links are written and read.
constexpr int LINK_MAX_TEXT = 1023;

int affs_symlink_readpage(file*, page* p) {
    inode* i = p->mapping->host;
    super_block* sb = i->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    char* out = static_cast<char*>(page_address(p));
    buffer_head* bh = affs_bread(sb, i->i_ino);
    if (!bh) {
        // The page is unlocked on the failure path as well, or whoever waits for it would sleep
        // for ever.
        page_set(p, pg_error);
        unlock_page(p);
        return -EIO;
    }
    // The stored text ends at its zero byte or at the end of the table, whichever is first.
    const char* text = reinterpret_cast<const char*>(AFFS_HEAD(bh)->table);
    u32 room = s->s_hashsize * 4;
    u32 len = 0;
    while (len < room && text[len]) ++len;
    int n = 0;
    u32 k = 0;
    char prev = 0;
    u32 colon = 0;
    while (colon < len && text[colon] != ':') ++colon;
    // A colon marks a volume name. Without a prefix option "Work:dir/file" becomes
    // "/Work/dir/file"; a prefix is put directly before the name, with no separator added.
    if (colon < len) {
        const char* prefix = (s->s_flags & SF_PREFIX) && s->s_prefix ? s->s_prefix : "/";
        while (*prefix && n < LINK_MAX_TEXT) out[n++] = *prefix++;
        for (; k < len && text[k] != ':' && n < LINK_MAX_TEXT; ++k) out[n++] = text[k];
        if (n < LINK_MAX_TEXT) out[n++] = '/';
        k = colon + 1;
        prev = '/';
    }
    for (; k < len && n < LINK_MAX_TEXT; ++k) {
        char c = text[k];
        // A doubled slash means the parent, so "a//b" becomes "a/../b". This step writes three
        // characters where the loop test allows for one, hence the tighter limit: from n = 1019 it
        // ends at 1022.
        if (c == '/' && prev == '/' && n < LINK_MAX_TEXT - 3) {
            out[n++] = '.';
            out[n++] = '.';
        }
        out[n++] = c;
        prev = c;
    }
    out[n] = 0;
    affs_brelse(bh);
    page_set(p, pg_uptodate);
    unlock_page(p);
    return 0;
}

}  // namespace

extern "C" int affs_symlink(inode* dir, dentry* d, const char* target) {
    super_block* sb = dir->i_sb;
    affs_sb_info* s = AFFS_SB(sb);
    // One byte is kept for the ending zero: with 72 table entries the limit is 287.
    u32 limit = s->s_hashsize * 4 - 1;
    inode* i = affs_new_inode(dir);
    if (!i) return -ENOSPC;
    i->i_ops = &affs_symlink_inode_operations;
    i->i_data.a_ops = &affs_symlink_aops;
    i->i_mode = S_IFLNK | 0777;
    affs_mode_to_prot(i);
    int error = -EIO;
    buffer_head* bh = affs_bread(sb, i->i_ino);
    if (bh) {
        char* out = reinterpret_cast<char*>(AFFS_HEAD(bh)->table);
        u32 n = 0;
        if (*target == '/') {
            while (*target == '/') target++;
            // The volume text is copied as it stands, so with the default ":" the target
            // "/usr/lib" is stored as ":usr/lib".
            for (const char* v = s->s_volume; *v && n < limit; ++v) out[n++] = *v;
        }
        char last = '/';
        while (n < limit && *target) {
            // Components are recognised just after a slash or at the start. "a/../b" is stored as
            // "a//b", and "./b" as "b".
            if (last == '/' && target[0] == '.' && target[1] == '.' && target[2] == '/') {
                out[n++] = '/';
                target += 3;
                last = '/';
            } else if (last == '/' && target[0] == '.' && target[1] == '/') {
                target += 2;
            } else {
                last = *target++;
                out[n++] = last;
            }
            if (last == '/')
                while (*target == '/') target++;
        }
        out[n] = 0;
        mark_buffer_dirty(bh);
        buffer_insert_inode_queue(bh, i);
        affs_brelse(bh);
        mark_inode_dirty(i);
        error = affs_add_entry(dir, i, d, ST_SOFTLINK);
    }
    if (error) {
        // With no links left, the final iput discards the new inode instead of leaving it
        // unreachable on disk.
        i->i_nlink = 0;
        mark_inode_dirty(i);
        iput(i);
    }
    return error;
}

extern "C" constinit const inode_operations affs_symlink_inode_operations = {
    .readlink = page_readlink,
    .follow_link = page_follow_link,
    .setattr = affs_notify_change,
};

extern "C" constinit const address_space_operations affs_symlink_aops = {
    .readpage = affs_symlink_readpage,
};
