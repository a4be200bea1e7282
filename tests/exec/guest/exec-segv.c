/* Dies of SIGSEGV with some recognisable data and stack, for core files: "data" fills a
   writable page with a pattern, the stack holds a marker word. */
static volatile unsigned int data[1024];

int main(void) {
    for (unsigned i = 0; i < 1024; ++i) data[i] = 0xc0de0000u + i;
    volatile unsigned int marker = 0x5e6f7a8bu;
    (void)marker;
    *(volatile int*)0 = 1;
    return 0;
}
