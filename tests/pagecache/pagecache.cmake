# In-kernel suites of the page cache and the calls that read, write, seek and stat files,
# on a mapping of the test's own and on ramfs files of the root file system.
ktest(pagecache_core)
ktest(pagecache)
ktest(readahead)
ktest(read_write)
ktest(write_limits)
ktest(stat)
ktest(attr)
