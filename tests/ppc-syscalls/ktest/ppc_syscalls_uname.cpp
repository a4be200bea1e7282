// The old uname records: their lengths, the names they carry and the addresses they refuse.
#include <asm/uaccess.h>
#include <tavek/errno.h>
#include <tavek/ktest.h>
#include <tavek/string.h>
#include <tavek/utsname.h>
#include "tests/vm/ktest/mmap_fixture.h"

struct exception_frame;
namespace {

constexpr unsigned char untouched = 0xa5;

long uname(void* record) { return sys_uname(long(record), 0, 0, 0, 0, 0, nullptr); }
long olduname(void* record) { return sys_olduname(long(record), 0, 0, 0, 0, 0, nullptr); }

// A node name longer than the old field, for the length of a case.
struct long_node_name {
    char saved[UTS_FIELD_LENGTH];
    explicit long_node_name(const char* name) {
        write_guard hold(&uts_sem);
        memcpy(saved, system_utsname.nodename, sizeof saved);
        memset(system_utsname.nodename, 0, sizeof saved);
        memcpy(system_utsname.nodename, name, strlen(name));
    }
    ~long_node_name() {
        write_guard hold(&uts_sem);
        memcpy(system_utsname.nodename, saved, sizeof saved);
    }
};

}  // namespace

KTEST(ppc_syscalls, uname_copies_five_fields_and_no_more) {
    scoped_value<decltype(current->thread.address_limit)> kernel(current->thread.address_limit, 0);
    unsigned char record[400];
    memset(record, untouched, sizeof record);
    KT_EXPECT_EQ(uname(record), 0);
    KT_EXPECT_EQ(memcmp(record, &system_utsname, 325), 0);
    KT_EXPECT_STREQ(reinterpret_cast<char*>(record), "Tavek");
    KT_EXPECT_STREQ(reinterpret_cast<char*>(record) + 4 * 65, "ppc");
    // The domain name is not part of this record.
    KT_EXPECT_EQ(record[325], untouched);
    KT_EXPECT_EQ(record[389], untouched);
}

KTEST(ppc_syscalls, olduname_cuts_each_name_to_eight_characters) {
    scoped_value<decltype(current->thread.address_limit)> kernel(current->thread.address_limit, 0);
    long_node_name node("averylongnodename");
    char record[64];
    memset(record, untouched, sizeof record);
    KT_EXPECT_EQ(olduname(record), 0);
    KT_EXPECT_EQ(memcmp(record, "Tavek\0\0\0\0", 9), 0);
    KT_EXPECT_EQ(memcmp(record + 9, "averylon\0", 9), 0);
    KT_EXPECT_EQ(memcmp(record + 18, system_utsname.release, 8), 0);
    KT_EXPECT_EQ(memcmp(record + 27, system_utsname.version, 8), 0);
    KT_EXPECT_EQ(memcmp(record + 36, "ppc\0\0\0\0\0\0", 9), 0);
    for (int f = 0; f < 5; ++f) KT_EXPECT_EQ(record[f * 9 + 8], 0);
    KT_EXPECT_EQ((unsigned char)record[45], untouched);
}

KTEST(ppc_syscalls, uname_forms_refuse_bad_addresses) {
    {
        scoped_value<decltype(current->thread.address_limit)> kernel(current->thread.address_limit, 0);
        KT_EXPECT_EQ(uname(nullptr), -EFAULT);
        KT_EXPECT_EQ(olduname(nullptr), -EFAULT);
    }
    // A user caller: kernel memory, a record running past user space, and an unmapped one.
    map_fixture m;
    MAP_FIXTURE_READY(m);
    scoped_value<decltype(current->thread.address_limit)> user(current->thread.address_limit, 1);
    char kernel_buffer[400];
    struct {
        unsigned long address;
    } refused[] = {{(unsigned long)kernel_buffer}, {0x80000000 - 44}, {0x40000000}};
    for (auto& r : refused) {
        KT_EXPECT_EQ(uname(reinterpret_cast<void*>(r.address)), -EFAULT);
        KT_EXPECT_EQ(olduname(reinterpret_cast<void*>(r.address)), -EFAULT);
    }
    // Mapped user memory takes both records.
    KT_EXPECT_EQ(m.mmap(0x40000000, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED),
                 0x40000000);
    KT_EXPECT_EQ(uname(reinterpret_cast<void*>(0x40000000)), 0);
    KT_EXPECT_EQ(olduname(reinterpret_cast<void*>(0x40000400)), 0);
    char back[9];
    KT_EXPECT_EQ(user_read_block(back, reinterpret_cast<void*>(0x40000400), 9), 0ul);
    KT_EXPECT_EQ(memcmp(back, "Tavek\0\0\0\0", 9), 0);
}
