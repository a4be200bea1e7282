// The automatic-name search of Unix-domain sockets: it takes the first free name from the
// counter, wraps the counter at 2^20, and gives up after one whole cycle of taken names.
#include <tavek/ktest.h>
#include <tavek/errno.h>
#include <tavek/string.h>
#include "net/unix/unix_internal.h"

namespace {

u32 asked;
u32 refuse_first;

bool refuse_some(const sockaddr_un*, int, int, unsigned) { return asked++ < refuse_first; }

}  // namespace

KTEST(unix, autobind_takes_the_first_free_name) {
    sockaddr_un name = {};
    unsigned hash = 0;
    u32 counter = 0xffffe;
    asked = 0;
    refuse_first = 3;
    KT_EXPECT_EQ(unix_autobind_search(&name, 1, &hash, &counter, refuse_some), 8);
    KT_EXPECT_EQ(asked, 4u);
    KT_EXPECT_EQ(int(name.sun_path[0]), 0);
    // 0xffffe, 0xfffff, 0 and 1: the counter wraps at 2^20.
    KT_EXPECT_STREQ(name.sun_path + 1, "00001");
    KT_EXPECT_EQ(counter, 2u);
    KT_EXPECT(hash < 256);
}

KTEST(unix, autobind_gives_up_after_one_cycle) {
    sockaddr_un name = {};
    unsigned hash = 0;
    u32 counter = 5;
    asked = 0;
    refuse_first = 0xffffffff;
    KT_EXPECT_EQ(unix_autobind_search(&name, 2, &hash, &counter, refuse_some), -ENOSPC);
    KT_EXPECT_EQ(asked, 1u << 20);
    KT_EXPECT_EQ(counter, 5u);
}
