// The page cache: what the boot order calls.
#pragma once

extern "C" void page_cache_hash_init(unsigned long mempages);
