# Partition tables read when a disk registers, from a disk held in memory.
ktest(partitions)
