# In-kernel suites of the memory allocators.
ktest(page_alloc)
ktest(slab)
ktest(bootmem)
