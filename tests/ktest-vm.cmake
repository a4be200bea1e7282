# In-kernel suites of vmalloc and of the memory areas of user maps.
ktest(vmalloc)
ktest(vmalloc VARIANT a1200 ARGS -machine a1200)
