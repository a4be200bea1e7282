# The buffer cache, kiobufs and the write-back machinery.
ktest(buffer_hash)
ktest(buffer_kiobuf)
ktest(buffer_cache)
ktest(buffer_writeback)
ktest(buffer_page_io)
