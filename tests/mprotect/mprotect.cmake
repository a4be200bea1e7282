# In-kernel suite of mprotect, mlock and mremap on private maps.
ktest(mprotect)
# Rights taken away must reach the 603's software-TLB reloads too.
ktest(mprotect VARIANT 603e ARGS -cpu 603e)
