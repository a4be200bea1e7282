# In-kernel suites of the processor layer.
ktest(proc_cputable)
ktest(proc_mmu)
ktest(proc_syscall)
ktest(proc_prims)
ktest(proc_traps)
ktest(proc_semaphore)
ktest(proc_task)
