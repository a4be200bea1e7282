# In-kernel suites of vmalloc and of the memory areas of user maps.
ktest(vmalloc)
ktest(vmalloc VARIANT a1200 ARGS -machine a1200)
ktest(mmap)
# The fault road on the 603's software-TLB reloads too.
ktest(mmap VARIANT 603e ARGS -cpu 603e)
