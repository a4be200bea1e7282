# In-kernel suite of System V IPC: identifier tables and permissions, message queues,
# semaphore sets and shared-memory segments, the multiplexer and the /proc texts.
ktest(ipc)
