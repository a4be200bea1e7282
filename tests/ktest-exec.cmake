# In-kernel suite of program execution: the format registry, the argument area, the initial
# stack, the script and ELF header checks.
ktest(exec)
