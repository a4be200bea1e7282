// The guest programs the execution tests run, carried in the test image as data.
#include "tests/exec/ktest/exec_programs.h"

#define EXEC_PROGRAM(symbol, name)                                                           \
    asm(".pushsection .rodata\n"                                                             \
        ".balign 4\n"                                                                        \
        ".globl " #symbol "_start\n" #symbol "_start:\n"                                     \
        ".incbin \"" EXEC_PROGRAM_DIR "/" name "\"\n"                                        \
        ".globl " #symbol "_end\n" #symbol "_end:\n"                                         \
        ".popsection");

EXEC_PROGRAM(exec_probe, "exec-probe")
EXEC_PROGRAM(exec_segv, "exec-segv")
EXEC_PROGRAM(exec_true, "exec-true")
EXEC_PROGRAM(exec_chain, "exec-chain")
