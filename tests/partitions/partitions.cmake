# Partition tables read when a disk registers, from a disk held in memory.
ktest(partitions)

# Partition tables made by sfdisk and parted on an emulated IDE disk, damaged tables, and a
# root volume in a partition whose writes the emulator's write log replays on the host.
find_program(SFDISK sfdisk HINTS /usr/sbin /sbin)
find_program(PARTED parted HINTS /usr/sbin /sbin)
# The IDE disk driver reads the tables off the emulated disk: without it there is nothing to test.
if(SFDISK AND PARTED AND EXISTS ${CMAKE_SOURCE_DIR}/drivers/ide)
    foreach(case msdos amiga atari bad-overlap-end bad-loop bad-links root-write-log root-write-log-xsurf)
        add_test(NAME peer-partitions-${case}
            COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/partitions/partition-peer.py
                    --ruze $<TARGET_FILE:ruze> --kernel ${CMAKE_BINARY_DIR}/tavekimage
                    --root-image ${CMAKE_BINARY_DIR}/images/root.img --root-ext2 ${CMAKE_BINARY_DIR}/images/root.ext2
                    --replay $<TARGET_FILE:ruze-disk-replay> --case ${case})
        set_tests_properties(peer-partitions-${case} PROPERTIES TIMEOUT 300
            ENVIRONMENT "PATH=/usr/sbin:/sbin:$ENV{PATH}")
    endforeach()
endif()
