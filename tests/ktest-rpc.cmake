# The RPC client's in-kernel suites: XDR, the transport's arithmetic, credentials, the debug
# masks and statistics text.
ktest(rpc)
