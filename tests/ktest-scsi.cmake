# The SCSI mid-layer's internals: the DMA pool, merging and scatter-gather set-up with its
# bounce buffers, the error handler's steps, the diagnostic printers, and the CD-ROM's padding
# of requests that do not cover whole blocks; the 53C9x accelerators' odd-address bounce
# and the 53C9x core's saved data pointers; the 53C770 driver's pool, binder, transfer
# registers, quirks, INQUIRY capabilities and /proc commands; the 53c7xx driver's dumps of
# garbage chip state.
ktest(scsi_pool)
ktest(scsi_merge)
ktest(scsi_recovery)
ktest(scsi_print)
ktest(scsi_disk)
ktest(scsi_cdrom)
ktest(esp_bounce)
ktest(esp_pointers)
ktest(ncr53c770)
ktest(ncr53c7xx)
