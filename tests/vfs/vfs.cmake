# In-kernel suite of the file-system core on rootfs and ramfs: walks, the directory calls,
# permissions, descriptor tables, directory reading and mounts.
ktest(vfs)
