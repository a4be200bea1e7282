# In-kernel suite of swap areas on RAM disks: headers, slots, use counts and swap I/O.
ktest(swap)
