ktest(amiflop_track)
# Drive 0 holds a disk, so that a look at the drive finds no change; its contents do not matter.
set(amiflop_open_disk ${CMAKE_CURRENT_BINARY_DIR}/amiflop-open.adf)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "open(r'${amiflop_open_disk}', 'wb').truncate(901120)")
ktest(amiflop_open ARGS -fd0 ${amiflop_open_disk})
