# The NFS client's in-kernel suite: the version-2 and version-3 encoders and decoders against hand-made and
# hostile replies, and the mount record's checks.
ktest(nfs)
# The flush task of a made-up mount against the loopback test server, with allocations failing.
ktest(nfs_flushd)
