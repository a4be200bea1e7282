# In-kernel suite of file maps: programs run from the page cache, shared and private maps of
# ramfs files, and the calls over mapped ranges (msync, madvise, mincore).
ktest(filemap)
