# ext2's layout rules on records the cases build themselves.
ktest(ext2_layout)
