# In-kernel suites of socket filters and packet sockets.
ktest(filter)
