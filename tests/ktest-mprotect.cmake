# In-kernel suite of mprotect on private maps.
ktest(mprotect)
