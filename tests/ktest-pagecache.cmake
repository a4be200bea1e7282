# In-kernel suites of the page cache and the calls that read, write, seek and stat files.
ktest(pagecache_core)
