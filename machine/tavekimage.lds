/* The kernel image: linked at 0xc0000000, entered at its first byte with translation off. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

SECTIONS
{
    . = 0xc0000000;
    _stext = .;
    .text : {
        KEEP(*(.text.head))          /* the entry must be the image's first byte */
        *(.text .text.*)
        *(.fixup)
    }
    _etext = .;

    .rodata : { *(.rodata .rodata.*) }

    /* Sorted by instruction address; searched by the page-fault handler. */
    . = ALIGN(8);
    __ex_table : {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    /* Feature fix-up records, applied once the processor is known. */
    . = ALIGN(4);
    __ftr_fixup : {
        __start___ftr_fixup = .;
        KEEP(*(__ftr_fixup))
        __stop___ftr_fixup = .;
    }
    /* Exported symbols: address/name pairs for the module loader. */
    . = ALIGN(4);
    __ksymtab : {
        __start___ksymtab = .;
        KEEP(*(__ksymtab))
        __stop___ksymtab = .;
    }
    .kstrtab : { *(.kstrtab) }

    .data : {
        *(.data .data.*)
        *(.sdata .sdata.*)
        *(.got .got2)
    }
    _edata = .;

    /* Everything from here to __init_end is given back after boot. */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : { *(.init.text) }
    .init.data : {
        *(.init.data)
        /* Instructions that embed the virtual/physical offset or the hash table's place. */
        . = ALIGN(4);
        to_physical_sites = .;
        KEEP(*(.tophys_sites))
        to_physical_sites_end = .;
        to_virtual_sites = .;
        KEEP(*(.tovirt_sites))
        to_virtual_sites_end = .;
        __hash_mask_sites_start = .;
        KEEP(*(.hash_mask_sites))
        __hash_mask_sites_end = .;
        __hash_base_sites_start = .;
        KEEP(*(.hash_base_sites))
        __hash_base_sites_end = .;
    }
    . = ALIGN(16);
    .setup.init : {
        __setup_start = .;
        KEEP(*(SORT_BY_NAME(.setup.init.*)))    /* table order: the entry number in the name */
        KEEP(*(.setup.init))
        __setup_end = .;
    }
    .initcall.init : {
        __initcall_start = .;
        KEEP(*(.initcall.init))
        __initcall_end = .;
    }
    /* In-kernel test suites: only the test image has any. */
    .ktest.init : {
        __ktest_start = .;
        KEEP(*(.ktest))
        __ktest_end = .;
        __ktest_own_boot_start = .;
        KEEP(*(.ktest.own_boot))
        __ktest_own_boot_end = .;
    }
    . = ALIGN(4096);
    __init_end = .;

    __bss_start = .;
    .bss (NOLOAD) : {
        *(.sbss .sbss.*)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);    /* the loader puts the boot records right behind the image */
    }
    . = ALIGN(4);
    _end = .;

    /DISCARD/ : { *(.comment) *(.eh_frame) *(.note*) *(.exit.text) }
}
