# In-kernel suite of the processor port's own system calls: the old uname records, the mmap
# entries, the select entry's one-block form and the calls this platform refuses.
ktest(ppc_syscalls)
