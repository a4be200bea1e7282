# In-kernel suites of the resource trees, the Chip RAM allocator and the Gayle PCMCIA slot.
ktest(resource)
ktest(chipram ARGS -machine a4000)
ktest(pcmcia ARGS -machine a1200 -pcmcia-card)

# "reserve=": two ranges as the option's own example, a collision, the table filled and a
# pair past it, and a start without a count.
ktest(resource_reserve ARGS -machine a4000
    APPEND "reserve=0x300,32,0x10000000,4096,0x300,8,0x400,8,0x500,8,0x600,8,0x700")
