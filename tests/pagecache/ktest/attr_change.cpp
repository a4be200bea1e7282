// Attribute changes: the rights each kind of change needs, the set-group-id bit a change may
// drop on the way, a size change through the page cache, and bad inodes.
#include "tests/pagecache/ktest/pagecache_fixture.h"
#include <tavek/attr.h>
#include <tavek/capability.h>
#include <tavek/fs.h>
#include <tavek/string.h>
#include <tavek/time.h>

namespace {

constexpr uid_t owner = 500, stranger = 501;
constexpr gid_t own_group = 100, other_group = 200, foreign_group = 300;

void as(uid_t uid, bool privileged) {
    task_struct* t = current;
    t->uid = t->euid = t->fsuid = uid;
    t->fsgid = own_group;
    t->groups[0] = other_group;
    t->group_count = 1;
    t->caps_effective = privileged ? ~0ul : 0;
}

}  // namespace

KTEST(attr, each_change_needs_its_rights) {
    cache_file c("at-rights");
    REQUIRE_OPEN(c);
    inode* i = c.node();
    struct {
        uid_t caller;
        bool privileged;
        u32 valid;
        uid_t uid;
        gid_t gid;
        int result;
    } cases[] = {
        {owner, false, CHG_UID, owner, 0, 0},             // to the same owner
        {owner, false, CHG_UID, stranger, 0, -EPERM},
        {owner, true, CHG_UID, stranger, 0, 0},
        {owner, false, CHG_GID, 0, other_group, 0},       // to another of the owner's groups
        {owner, false, CHG_GID, 0, foreign_group, -EPERM},
        {stranger, false, CHG_GID, 0, other_group, -EPERM},
        {stranger, false, CHG_MODE, 0, 0, -EPERM},
        {stranger, true, CHG_MODE, 0, 0, 0},
        {stranger, false, CHG_MTIME | CHG_MTIME_SET, 0, 0, -EPERM},
        {stranger, false, CHG_ATIME | CHG_MTIME, 0, 0, 0}, // "now" needs no ownership here
        {owner, false, CHG_ATIME | CHG_ATIME_SET, 0, 0, 0},
        {stranger, false, CHG_UID | CHG_FORCE, stranger, 0, 0},
    };
    for (auto& t : cases) {
        i->i_uid = owner;
        i->i_gid = own_group;
        as(t.caller, t.privileged);
        inode_attr_change change{};
        change.ac_valid = t.valid;
        change.ac_uid = t.uid;
        change.ac_gid = t.gid;
        change.ac_mode = u16(S_IFREG | 0644);
        KT_EXPECT_EQ(inode_change_ok(i, &change), t.result);
    }
}

KTEST(attr, chmod_drops_set_group_id_for_a_foreign_group) {
    cache_file c("at-sgid");
    REQUIRE_OPEN(c);
    inode* i = c.node();
    i->i_uid = owner;
    i->i_gid = foreign_group;
    as(owner, false);
    inode_attr_change change{};
    change.ac_valid = CHG_MODE;
    change.ac_mode = u16(S_IFREG | 02755);
    KT_EXPECT_EQ(notify_change(c.f->f_dentry, &change), 0);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 0755);
    i->i_gid = other_group;
    change.ac_mode = u16(S_IFREG | 02755);
    KT_EXPECT_EQ(notify_change(c.f->f_dentry, &change), 0);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 02755);
    // A refused change leaves the inode as it was.
    as(stranger, false);
    change.ac_mode = u16(S_IFREG | 0600);
    KT_EXPECT_EQ(notify_change(c.f->f_dentry, &change), -EPERM);
    KT_EXPECT_EQ(i->i_mode, S_IFREG | 02755);
}

KTEST(attr, a_size_change_goes_through_the_page_cache) {
    cache_file c("at-size");
    REQUIRE_OPEN(c);
    static char data[2 * PAGE_SIZE];
    memset(data, 'k', sizeof data);
    KT_EXPECT_EQ(c.write_at(0, data, sizeof data), long(sizeof data));
    inode_attr_change change{};
    change.ac_valid = CHG_SIZE | CHG_MTIME | CHG_CTIME;
    change.ac_size = 10;
    down(&c.node()->i_content_sem);
    KT_EXPECT_EQ(notify_change(c.f->f_dentry, &change), 0);
    up(&c.node()->i_content_sem);
    KT_EXPECT_EQ(c.node()->i_size, 10);
    KT_EXPECT(!c.cached(1));
    KT_EXPECT_EQ(c.node()->i_mtime, xtime.tv_sec);
    // Growing past the largest file fails and changes nothing else.
    change.ac_valid = CHG_SIZE | CHG_UID;
    change.ac_size = 1ll << 40;
    change.ac_uid = 77;
    uid_t before = c.node()->i_uid;
    KT_EXPECT_EQ(notify_change(c.f->f_dentry, &change), -EFBIG);
    KT_EXPECT_EQ(c.node()->i_size, 10);
    KT_EXPECT_EQ(c.node()->i_uid, before);
}

KTEST(attr, every_operation_of_a_bad_inode_fails_with_eio) {
    inode i{};
    make_bad_inode(&i);
    KT_EXPECT(is_bad_inode(&i));
    KT_EXPECT_EQ(i.i_mode, S_IFREG);
    file f{};
    loff_t pos = 0;
    char byte;
    KT_EXPECT_EQ(i.i_fops->read(&f, &byte, 1, &pos), -EIO);
    KT_EXPECT_EQ(i.i_fops->write(&f, &byte, 1, &pos), -EIO);
    KT_EXPECT_EQ(i.i_fops->llseek(&f, 0, 0), -EIO);
    KT_EXPECT_EQ(i.i_fops->open(&i, &f), -EIO);
    KT_EXPECT_EQ(i.i_ops->create(&i, nullptr, 0), -EIO);
    KT_EXPECT_EQ(PTR_ERR(i.i_ops->lookup(&i, nullptr)), -EIO);
    KT_EXPECT_EQ(i.i_ops->permission(&i, 0), -EIO);
    KT_EXPECT(!i.i_fops->readv && !i.i_ops->setattr);
    inode good{};
    KT_EXPECT(!is_bad_inode(&good));
}

KTEST(attr, opening_with_o_trunc_empties_the_file) {
    static char data[PAGE_SIZE + 10];
    {
        cache_file c("at-trunc");
        REQUIRE_OPEN(c);
        KT_EXPECT_EQ(c.write_at(0, data, sizeof data), long(sizeof data));
        file* again = filp_open(c.path, O_RDWR | O_TRUNC, 0);
        KT_EXPECT(!IS_ERR(again));
        if (!IS_ERR(again)) fput(again);
        KT_EXPECT_EQ(c.node()->i_size, 0);
        KT_EXPECT_EQ(c.mapping()->nr_pages, 0u);
        KT_EXPECT_EQ(do_truncate(c.f->f_dentry, -1), -EINVAL);
        KT_EXPECT_EQ(do_truncate(c.f->f_dentry, 100), 0);
        KT_EXPECT_EQ(c.node()->i_size, 100);
    }
}
