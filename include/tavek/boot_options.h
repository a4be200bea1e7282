// Handlers of boot options owned by the memory set-up, the drivers, the file systems and the
// protocols. Each gets the rest of its word and returns 1 when the word is consumed.
#pragma once

extern "C" {
int setup_mem_frac(char* text);
// Drivers.
int parport_option(char* rest);
int ramdisk_option(char* rest);
int ramdisk_size_option(char* rest);
int ramdisk_blocksize_option(char* rest);
int max_loop_option(char* rest);
int wd33c93_option(char* rest);
int ncr53c7xx_option(char* rest);
int video_option(char* rest);
int netdev_option(char* rest);
// File systems.
int lockd_udpport_option(char* rest);
int lockd_tcpport_option(char* rest);

// For a stand-in: says that the option has no effect in this kernel, and takes the word.
int boot_option_not_built(const char* option);
}
