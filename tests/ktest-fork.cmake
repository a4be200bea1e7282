# In-kernel suite of fork, exit and wait: kernel threads started through the clone call,
# reaped by their parent or the reaper, pids, limits and sharing by the clone flags.
ktest(fork)
