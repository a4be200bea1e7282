# Guest (PowerPC) compilation: the kernel, the modules and the user programs are compiled by the
# same clang as the host parts, with a PowerPC target, and linked by ld.lld through custom
# commands. -mcpu=601 keeps compiled code inside the instruction set that every processor of
# the kernel's table has.
find_program(LD_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
find_program(LLVM_READELF NAMES llvm-readelf llvm-readelf-14 REQUIRED)
find_program(LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(GUEST_TARGET --target=powerpc-unknown-none-elf -mcpu=601 -mno-altivec)
set(GUEST_COMMON ${GUEST_TARGET} -O2 -g -ffreestanding -nostdlib -fno-builtin -fno-pic
    -fno-stack-protector -fno-common -fno-asynchronous-unwind-tables -fno-unwind-tables
    -Wall -Wextra -Wno-unused-parameter)
set(GUEST_CXX -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -std=c++20)

# Kernel code never touches floating-point registers: the kernel's own use of the FPU traps.
# Every kernel file sees the system-call declarations, so a service defined with another type
# than its line in include/asm/syscall_list.h fails to compile.
# Every definition of the kernel sees its declaration: a routine or variable that no header
# declares is either file-local (static, anonymous namespace) or a forgotten include. The
# kernel builds without warnings, and keeps doing so: a warning is an error here.
set(KERNEL_FLAGS ${GUEST_COMMON} -msoft-float -D__KERNEL__
    -Wmissing-prototypes -Wmissing-variable-declarations -Werror
    -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}
    $<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_SOURCE_DIR}/include/tavek/syscalls.h>)
# Modules are loaded into vmalloc space, more than 32 MB away from the kernel's text.
set(MODULE_FLAGS ${KERNEL_FLAGS} -mlongcall -DMODULE)
# The runtime takes the system-call numbers from the kernel's list (<asm/syscall_list.h>).
set(USER_FLAGS ${GUEST_COMMON} -ffunction-sections -fdata-sections -I${CMAKE_SOURCE_DIR}/userland/include
    -idirafter ${CMAKE_SOURCE_DIR}/include)

# guest_objects(NAME FLAGS-VAR SOURCES...): an object library compiled for the guest.
function(guest_objects name flagsvar)
    add_library(${name} OBJECT ${ARGN})
    set(flags ${${flagsvar}})
    target_compile_options(${name} PRIVATE ${flags}
        $<$<COMPILE_LANGUAGE:CXX>:${GUEST_CXX}>
        $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
    # The guest has its own headers only; nothing of the host's may leak in.
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
