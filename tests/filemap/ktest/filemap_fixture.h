// A ramfs file and a map of the test's own in which it is mapped: the kernel's user copies
// touch the mapped addresses and reach the file through the real fault road.
#pragma once
#include "tests/vm/ktest/mmap_fixture.h"
#include "tests/pagecache/ktest/pagecache_fixture.h"
#include <asm/uaccess.h>
#include <tavek/ktest.h>

inline constexpr unsigned long fm_pg = PAGE_SIZE;
inline constexpr unsigned long fm_base = 0x40000000;

inline void* fm_user(unsigned long address) { return reinterpret_cast<void*>(address); }

struct file_map_fixture {
    cache_file file;
    map_fixture maps;

    explicit file_map_fixture(const char* name) : file(name) {}
    bool ok() const { return file.ok() && maps.ok(); }

    long map(unsigned long address, unsigned long len, unsigned long flags, unsigned long pgoff = 0,
             unsigned long prot = PROT_READ | PROT_WRITE) {
        write_guard held(&maps.map->map_sem);
        return long(do_mmap_pgoff(file.f, address, len, prot, flags | MAP_FIXED, pgoff));
    }
    long anon(unsigned long address, unsigned long len) {
        return maps.mmap(address, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED);
    }
    vm_area_struct* area_at(unsigned long address) { return find_vma(maps.map, address); }
};

#define FILE_MAP_READY(fx)                                                                    \
    if (!(fx).ok()) {                                                                        \
        KT_EXPECT(!"no file or map for the case");                                           \
        return;                                                                              \
    }
