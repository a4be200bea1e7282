# In-kernel suites of the socket code: socket buffers.
ktest(skbuff)
# The socket layer, the generic sock and the datagram helpers, driven through a test family.
ktest(sock)
