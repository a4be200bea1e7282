/* Stands in for the fuzzer to test the host's watcher: prints what the fuzzer prints, plus the
   line that fuzz_plant names, the way the kernel would print it on the console, or stops
   making progress. fuzz_plant: clean, oops, panic, bug or stall. fuzz_seed is echoed back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    const char* plant = getenv("fuzz_plant");
    const char* seed = getenv("fuzz_seed");
    if (!plant) plant = "clean";
    if (!seed) seed = "0";
    printf("fuzz: seed=%s budget=1 batch=1 calls=1\n", seed);
    printf("fuzz: heartbeat batch=0 calls=1\n");
    if (!strcmp(plant, "oops")) {
        printf("Oops: kernel access of bad area, sig: 11\n");
    } else if (!strcmp(plant, "panic")) {
        printf("Kernel panic: planted for the watcher\n");
    } else if (!strcmp(plant, "bug")) {
        printf("kernel BUG at planted.c:1!\n");
    } else if (!strcmp(plant, "stall")) {
        tcdrain(1);
        for (;;) {
        }
    } else if (strcmp(plant, "clean")) {
        printf("fuzz: unknown fuzz_plant=%s\n", plant);
        return 2;
    }
    printf("fuzz: done seed=%s calls=1 shapes=1 batches=1 failures=0\n", seed);
    return 0;
}
