# RAM disks and the initial RAM disk.
ktest(ramdisk)
ktest(ramdisk_options APPEND "ramdisk_blocksize=3000 ramdisk_size=0x800")

# An image of a length that is no multiple of a page, made here so that the test can check
# what it reads against a checksum the host computed.
set(initrd_image ${CMAKE_CURRENT_BINARY_DIR}/ramdisk-initrd.bin)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "
import sys
data = bytes((i * 37 + (i >> 9)) & 0xff for i in range(70001))
open(sys.argv[1], 'wb').write(data)
h = 2166136261
for b in data:
    h = ((h ^ b) * 16777619) & 0xffffffff
print('%d,%d' % (len(data), h), end='')
" ${initrd_image} OUTPUT_VARIABLE initrd_check)
ktest(ramdisk_initrd APPEND "initrd_check=${initrd_check}" ARGS -initrd ${initrd_image})
ktest(ramdisk_files)
