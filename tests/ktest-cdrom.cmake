# The uniform CD-ROM layer on a driver of counters; the ATAPI CD-ROM tables and conversions.
ktest(cdrom)
