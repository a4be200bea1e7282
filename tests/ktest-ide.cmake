# The IDE core's logic on a drive whose registers are memory.
ktest(ide_core)
