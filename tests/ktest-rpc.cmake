# The RPC client's in-kernel suites: XDR, the transport's arithmetic, credentials, the debug
# masks and statistics text.
ktest(rpc)
# Calls against scripted servers on the loopback: reply outcomes, retransmission, the
# backlog, the port mapper and TCP records, in a boot of their own.
ktest(rpc_call TIMEOUT 300)
