# In-kernel suite of pipes and FIFOs, descriptor control (dup, dup2, fcntl, ioctl), directory
# notification and the attribute and working-directory calls.
ktest(pipe)
