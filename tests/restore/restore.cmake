# The return from an exception through a frame that no BAT covers, on the 603e that reloads
# its TLB in software.
ktest(restore_tlb_miss VARIANT a1200 ARGS -machine a1200 -strict)
