// Shared and private maps of one ramfs file: what a write through each shows through the
// other and through read, and faults past the end of the file.
#include "filemap_fixture.h"
#include <tavek/syscalls.h>

namespace {

char pattern[2 * PAGE_SIZE];
char back[2 * PAGE_SIZE];

int user_byte(unsigned long address) {
    u8 v = 0;
    return user_read_value(v, static_cast<const u8*>(fm_user(address))) ? -1 : v;
}

}  // namespace

KTEST(filemap, shared_writes_reach_the_file_private_writes_stay_private) {
    file_map_fixture fx("fm-shared");
    FILE_MAP_READY(fx);
    for (unsigned i = 0; i < sizeof pattern; ++i) pattern[i] = char('a' + i % 23);
    KT_EXPECT_EQ(fx.file.write_at(0, pattern, sizeof pattern), long(sizeof pattern));
    const unsigned long shared = fm_base, priv = fm_base + 16 * fm_pg;
    KT_EXPECT_EQ(fx.map(shared, 2 * fm_pg, MAP_SHARED), long(shared));
    KT_EXPECT_EQ(fx.map(priv, 2 * fm_pg, MAP_PRIVATE), long(priv));

    // Both maps read the file's bytes.
    KT_EXPECT_EQ(user_read_block(back, fm_user(shared), sizeof back), 0);
    KT_EXPECT(memcmp(back, pattern, sizeof back) == 0);
    KT_EXPECT_EQ(user_byte(priv + fm_pg + 7), u8(pattern[fm_pg + 7]));

    // A shared write is the file's: read(2) and the private map (not yet copied) see it.
    KT_EXPECT_EQ(user_write_block(fm_user(shared + 100), "SHARED", 6), 0);
    KT_EXPECT_EQ(fx.file.read_at(100, back, 6), 6);
    KT_EXPECT(memcmp(back, "SHARED", 6) == 0);
    KT_EXPECT_EQ(user_byte(priv + 100), 'S');

    // A private write copies the page: neither the file nor the shared map sees it.
    KT_EXPECT_EQ(user_write_block(fm_user(priv + fm_pg + 5), "private", 7), 0);
    KT_EXPECT_EQ(fx.file.read_at(fm_pg + 5, back, 7), 7);
    KT_EXPECT(memcmp(back, pattern + fm_pg + 5, 7) == 0);
    KT_EXPECT_EQ(user_byte(shared + fm_pg + 5), u8(pattern[fm_pg + 5]));
    // ...and a later shared write to that page does not reach the private copy.
    KT_EXPECT_EQ(user_write_block(fm_user(shared + fm_pg + 5), "later", 5), 0);
    KT_EXPECT_EQ(user_byte(priv + fm_pg + 5), 'p');

    // msync moves the entry's dirty bit into the cached page.
    u32* pte = pte_lookup(fx.maps.map, shared);
    KT_EXPECT(pte && pte_is_present(*pte) && (*pte & pte_dirty));
    page* p = find_get_page(fx.file.mapping(), 0);
    KT_EXPECT(p != nullptr);
    if (!pte || !p) return;
    page_clear(p, pg_dirty);
    KT_EXPECT_EQ(sys_msync(shared, 2 * fm_pg, 1), 0);
    KT_EXPECT(!(*pte & pte_dirty));
    KT_EXPECT(page_test(p, pg_dirty));
    __free_page(p);
    KT_EXPECT_EQ(fx.file.node()->i_size, loff_t(sizeof pattern));
}

KTEST(filemap, fault_past_the_last_page_of_the_file_is_a_bus_error) {
    file_map_fixture fx("fm-end");
    FILE_MAP_READY(fx);
    KT_EXPECT_EQ(fx.file.write_at(0, pattern, fm_pg + 100), long(fm_pg + 100));
    KT_EXPECT_EQ(fx.map(fm_base, 3 * fm_pg, MAP_SHARED), long(fm_base));
    // The last page is whole in the map: past the size it reads zeros.
    KT_EXPECT_EQ(user_byte(fm_base + fm_pg + 99), u8(pattern[fm_pg + 99]));
    KT_EXPECT_EQ(user_byte(fm_base + fm_pg + 100), 0);
    KT_EXPECT(!signal_is_pending(SIGBUS));
    // The page after it has no file behind it.
    KT_EXPECT_EQ(user_byte(fm_base + 2 * fm_pg), -1);
    KT_EXPECT(signal_is_pending(SIGBUS));
    KT_EXPECT(!fx.file.cached(2));
    flush_signals(current);
    // A map starting beyond the end faults the same way.
    KT_EXPECT_EQ(fx.map(fm_base + 8 * fm_pg, fm_pg, MAP_PRIVATE, 5), long(fm_base + 8 * fm_pg));
    KT_EXPECT_EQ(user_byte(fm_base + 8 * fm_pg), -1);
    KT_EXPECT(signal_is_pending(SIGBUS));
    flush_signals(current);
}

KTEST(filemap, truncating_a_mapped_file_is_a_bus_error_past_the_new_end) {
    file_map_fixture fx("fm-truncate");
    FILE_MAP_READY(fx);
    KT_EXPECT_EQ(fx.file.write_at(0, pattern, sizeof pattern), long(sizeof pattern));
    KT_EXPECT_EQ(fx.map(fm_base, 2 * fm_pg, MAP_SHARED), long(fm_base));
    KT_EXPECT_EQ(fx.map(fm_base + 4 * fm_pg, 2 * fm_pg, MAP_PRIVATE), long(fm_base + 4 * fm_pg));
    KT_EXPECT_EQ(user_byte(fm_base + fm_pg), u8(pattern[fm_pg]));
    // A private copy of the last page goes too.
    KT_EXPECT_EQ(user_write_block(fm_user(fm_base + 5 * fm_pg), "copy", 4), 0);
    down(&fx.file.node()->i_content_sem);
    KT_EXPECT_EQ(vmtruncate(fx.file.node(), 10), 0);
    up(&fx.file.node()->i_content_sem);
    KT_EXPECT_EQ(user_byte(fm_base + 9), u8(pattern[9]));
    KT_EXPECT_EQ(user_byte(fm_base + 10), 0);
    KT_EXPECT(!signal_is_pending(SIGBUS));
    KT_EXPECT_EQ(user_byte(fm_base + fm_pg), -1);
    KT_EXPECT(signal_is_pending(SIGBUS));
    flush_signals(current);
    KT_EXPECT_EQ(user_byte(fm_base + 5 * fm_pg), -1);
    KT_EXPECT(signal_is_pending(SIGBUS));
}
