# HFS names, and the B-tree over a node store on a RAM disk.
ktest(hfs_names)
ktest(hfs_btree)
