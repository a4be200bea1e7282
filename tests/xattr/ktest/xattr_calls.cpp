// The extended-attribute calls against a file system that keeps attributes: what reaches its
// operations (names, sizes, buffers, the flags), what comes back to the caller, and the inode
// semaphore held around each call.
#include "tests/vfs/ktest/vfs_fixture.h"
#include <tavek/xattr.h>
#include <tavek/vmalloc.h>

namespace {

// What the last operation saw, and what it answers.
struct seen_call {
    int calls;
    // Room for a name one byte over the limit plus its zero, because the copy into it is
    // unbounded: the 256-byte name of the refusal case would still fit if it got through.
    char name[XATTR_NAME_MAX + 2];
    size_t name_length;
    const void* buffer;
    size_t size;
    int flags;
    bool semaphore_held;
    // Taken while the call runs; the recorded buffer pointer is afterwards compared but not
    // followed, so it may by then point at freed memory.
    char first_byte;
    long answer;
    // Null makes the fakes leave the buffer alone. The answer is set separately, so a case keeps
    // the two in agreement, or makes them differ on purpose.
    const char* fill;
} seen;

// A null name, as fake_list passes, sets the length to 0 but leaves the text of the previous name
// in place.
void note(dentry* d, const char* name, const void* buffer, size_t size) {
    seen.calls++;
    seen.name_length = name ? strlen(name) : 0;
    if (name) strcpy(seen.name, name);
    seen.buffer = buffer;
    seen.size = size;
    // The count is 1 when the semaphore is free, so 0 or less means somebody holds it; it does not
    // tell who.
    seen.semaphore_held = d->d_inode->i_content_sem.count <= 0;
}

// With size 0 the value pointer is not followed, so a set without a value may come with a null
// one.
int fake_set(dentry* d, const char* name, void* value, size_t size, int flags) {
    note(d, name, value, size);
    seen.flags = flags;
    seen.first_byte = size ? *static_cast<char*>(value) : 0;
    return int(seen.answer);
}

// The value goes over without its terminating zero, since its length is what the answer says.
ssize_t fake_get(dentry* d, const char* name, void* buffer, size_t size) {
    note(d, name, buffer, size);
    if (buffer && seen.fill) memcpy(buffer, seen.fill, strlen(seen.fill));
    return seen.answer;
}

ssize_t fake_list(dentry* d, char* buffer, size_t size) {
    note(d, nullptr, buffer, size);
    // A list is of names that each end in a zero byte.
    if (buffer && seen.fill) memcpy(buffer, seen.fill, strlen(seen.fill) + 1);
    return seen.answer;
}

int fake_remove(dentry* d, const char* name) {
    note(d, name, nullptr, 0);
    return int(seen.answer);
}

constinit inode_operations attribute_ops = {
    .setxattr = fake_set,
    .getxattr = fake_get,
    .listxattr = fake_list,
    .removexattr = fake_remove,
};

// A file whose inode answers through the operations above for the length of a scope.
struct attribute_file {
    inode* i = nullptr;
    const inode_operations* saved = nullptr;
    // The record is cleared last, so what creating the file did is not counted. It also resets the
    // answer to 0 and the fill to null, so a case has to set both after constructing this.
    attribute_file() {
        vfs_file("/xattr-file", "x");
        dentry* d = vfs_walk("/xattr-file");
        if (IS_ERR(d)) return;
        i = d->d_inode;
        saved = i->i_ops;
        i->i_ops = &attribute_ops;
        seen = {};
    }
    // The file system's own operations go back before the unlink, which may drop the inode they
    // belong to.
    ~attribute_file() {
        if (i) i->i_ops = saved;
        sys_unlink("/xattr-file");
    }
};

bool in_vmalloc(const void* p) {
    unsigned long a = reinterpret_cast<unsigned long>(p);
    return a >= vmalloc_base() && a < vmalloc_limit();
}

}  // namespace

KTEST(xattr, a_size_query_reaches_the_file_system_without_a_buffer) {
    attribute_file f;
    KT_EXPECT(f.i);
    seen.answer = 42;
    // A real buffer is passed along with size 0, to show that the size alone makes it a query: the
    // fake sees null and the text stays as it was.
    char out[4] = "abc";
    KT_EXPECT_EQ(sys_getxattr("/xattr-file", "user.size", out, 0), 42);
    KT_EXPECT_EQ(seen.calls, 1);
    KT_EXPECT(seen.buffer == nullptr);
    KT_EXPECT_STREQ(seen.name, "user.size");
    KT_EXPECT(seen.semaphore_held);
    KT_EXPECT_STREQ(out, "abc");
    KT_EXPECT_EQ(sys_listxattr("/xattr-file", nullptr, 0), 42);
    KT_EXPECT(seen.buffer == nullptr);
    // Back at 1, so both calls released what they took.
    KT_EXPECT_EQ(f.i->i_content_sem.count, 1);
}

KTEST(xattr, values_come_back_to_the_caller) {
    attribute_file f;
    seen.answer = 5;
    seen.fill = "hello";
    char out[16] = {};
    KT_EXPECT_EQ(sys_getxattr("/xattr-file", "user.greeting", out, sizeof out), 5);
    KT_EXPECT_STREQ(out, "hello");
    KT_EXPECT_EQ(seen.size, sizeof out);
    char list[16] = {};
    seen.fill = "user.a";
    // Six letters and the zero that ends the name make 7, whereas the value "hello" above counts
    // as 5 without one.
    seen.answer = 7;
    long fd = sys_open("/xattr-file", O_RDONLY, 0);
    KT_EXPECT_EQ(sys_flistxattr(unsigned(fd), list, sizeof list), 7);
    KT_EXPECT_STREQ(list, "user.a");
    seen.answer = -ERANGE;
    KT_EXPECT_EQ(sys_fgetxattr(unsigned(fd), "user.a", out, 1), -ERANGE);
    sys_close(unsigned(fd));
}

KTEST(xattr, set_hands_over_value_size_and_flags) {
    attribute_file f;
    seen.answer = 0;
    KT_EXPECT_EQ(sys_setxattr("/xattr-file", "user.v", "value", 5, XATTR_CREATE), 0);
    KT_EXPECT_EQ(seen.size, 5u);
    KT_EXPECT_EQ(seen.flags, XATTR_CREATE);
    KT_EXPECT_EQ(seen.first_byte, 'v');
    KT_EXPECT(seen.semaphore_held);
    KT_EXPECT(!in_vmalloc(seen.buffer));
    seen.answer = -EEXIST;
    KT_EXPECT_EQ(sys_lsetxattr("/xattr-file", "user.v", "value", 5, XATTR_REPLACE), -EEXIST);
    KT_EXPECT_EQ(sys_removexattr("/xattr-file", "user.v"), -EEXIST);
    KT_EXPECT_STREQ(seen.name, "user.v");
}

KTEST(xattr, the_largest_value_is_taken_in_a_vmalloc_buffer) {
    attribute_file f;
    char* big = static_cast<char*>(vmalloc(XATTR_SIZE_MAX));
    KT_EXPECT(big);
    if (!big) return;
    memset(big, 'z', XATTR_SIZE_MAX);
    KT_EXPECT_EQ(sys_setxattr("/xattr-file", "user.big", big, XATTR_SIZE_MAX, 0), 0);
    KT_EXPECT_EQ(seen.size, size_t(XATTR_SIZE_MAX));
    KT_EXPECT(in_vmalloc(seen.buffer));
    KT_EXPECT_EQ(seen.first_byte, 'z');
    // One byte over the limit is refused by its size; the call count staying at 1 shows that
    // fake_set was not run again.
    KT_EXPECT_EQ(sys_setxattr("/xattr-file", "user.big", big, XATTR_SIZE_MAX + 1, 0), -E2BIG);
    KT_EXPECT_EQ(seen.calls, 1);
    vfree(big);
}

KTEST(xattr, names_of_255_bytes_pass_and_refused_calls_reach_nothing) {
    attribute_file f;
    char name[XATTR_NAME_MAX + 2];
    memset(name, 'n', sizeof name);
    // The zero at index 255 gives a name of 255 bytes; moving it to index 256 below gives one of
    // 256, the first length refused.
    name[XATTR_NAME_MAX] = 0;
    KT_EXPECT_EQ(sys_removexattr("/xattr-file", name), 0);
    KT_EXPECT_EQ(seen.name_length, size_t(XATTR_NAME_MAX));
    name[XATTR_NAME_MAX] = 'n';
    name[XATTR_NAME_MAX + 1] = 0;
    KT_EXPECT_EQ(sys_removexattr("/xattr-file", name), -ERANGE);
    KT_EXPECT_EQ(sys_setxattr("/xattr-file", "user.v", "v", 1, 4), -EINVAL);
    KT_EXPECT_EQ(sys_getxattr("/xattr-file", "", nullptr, 0), -ERANGE);
    KT_EXPECT_EQ(sys_listxattr("/xattr-file", nullptr, XATTR_LIST_MAX + 1), -E2BIG);
    // The one call is the removal with the 255-byte name; the four refused ones added nothing.
    KT_EXPECT_EQ(seen.calls, 1);
}

// A file system answering more than the buffer holds used to have that length returned with
// nothing copied; set and remove reached the file system on read-only volumes and fixed inodes.
KTEST(xattr, long_answers_read_only_volumes_and_fixed_inodes) {
    attribute_file f;
    KT_EXPECT(f.i);
    char out[4] = "abc";
    // Nine bytes answered for a buffer of 3 must come back as an error and not as the length 9.
    // The fill is null here, so the fake itself writes nothing.
    seen.answer = 9;
    KT_EXPECT_EQ(sys_getxattr("/xattr-file", "user.long", out, 3), -ERANGE);
    KT_EXPECT_EQ(sys_listxattr("/xattr-file", out, 3), -ERANGE);
    KT_EXPECT_STREQ(out, "abc");
    static const struct {
        const char* what;
        u32 inode_flags;
        bool read_only;
        long error;
    } refused[] = {{"immutable", INODE_FLAG_IMMUTABLE, false, -EPERM},
                   {"append-only", INODE_FLAG_APPEND, false, -EPERM},
                   {"read-only volume", 0, true, -EROFS}};
    // A call that slipped through would return 0, which differs from each error in the table.
    seen.answer = 0;
    for (const auto& c : refused) {
        u32 flags = f.i->i_flags;
        // These flags belong to the whole volume, so the read-only bit affects its other files too
        // until it is put back.
        u32 sb_flags = f.i->i_sb->sb_flags;
        f.i->i_flags |= c.inode_flags;
        if (c.read_only) f.i->i_sb->sb_flags |= SB_RDONLY;
        seen.calls = 0;
        long set = sys_setxattr("/xattr-file", "user.v", "value", 5, 0);
        long removed = sys_removexattr("/xattr-file", "user.v");
        int calls = seen.calls;
        // Both flag words are restored before anything is reported, so that the next row starts
        // clean and the unlink at the end of the scope is not itself refused.
        f.i->i_flags = flags;
        f.i->i_sb->sb_flags = sb_flags;
        if (set != c.error) ktest_fail(kt, __FILE__, __LINE__, c.what, set, c.error);
        if (removed != c.error) ktest_fail(kt, __FILE__, __LINE__, c.what, removed, c.error);
        // The right error is not enough: a row also fails if either call reached the file system
        // before being refused.
        if (calls) ktest_fail(kt, __FILE__, __LINE__, c.what, calls, 0);
    }
}
