# The block request road: elevator, request pools, plugging and completion.
ktest(block_elevator)
ktest(block_request)
ktest(block_ioctl)
