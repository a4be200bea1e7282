# In-kernel suite of tmpfs: mount options and limits, files, links and directories, the
# swap-entry table, shared anonymous maps and the files behind shared-memory segments.
ktest(tmpfs)
