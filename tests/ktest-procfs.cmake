# In-kernel suite of the proc tree's bookkeeping and the sequential-file output routines.
ktest(procfs)
