# In-kernel suites of the socket code: socket buffers.
ktest(skbuff)
