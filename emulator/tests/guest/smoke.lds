/* Linked like the kernel: at 0xc0000000, entered at the first byte. */
ENTRY(_start)
SECTIONS
{
    . = 0xc0000000;
    .text : { KEEP(*(.text.head)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4);
    .bss : { *(.bss .bss.*) }
    . = ALIGN(4);
    _end = .;
}
