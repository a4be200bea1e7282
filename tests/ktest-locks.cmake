# In-kernel suite of the lock layer's routines that no system call reaches alone.
ktest(locks)
