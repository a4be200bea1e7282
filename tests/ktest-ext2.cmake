# ext2's layout rules on records the cases build themselves.
ktest(ext2_layout)
# The journal on a log device of its own.
ktest(jbd_log)
ktest(jbd_handles)
