# The SCSI mid-layer's internals: the DMA pool, merging and scatter-gather set-up with its
# bounce buffers, the error handler's steps, and the diagnostic printers.
ktest(scsi_pool)
ktest(scsi_merge)
ktest(scsi_recovery)
ktest(scsi_print)
ktest(scsi_disk)
