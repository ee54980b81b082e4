/* Memory image of the door bell: one image that executes from SRAM at 0x20004000
 * (the boot loader owns the 16 KiB below it): vector table, code, constants and
 * initialisation tables, data with the 32 KiB heap region, and the 8 KiB system stack
 * at the end. */
MEMORY
{
    SRAM (rwx) : ORIGIN = 0x20004000, LENGTH = 0x0003C000
}

HEAP_SIZE = 32768;
SYSTEM_STACK_SIZE = 8192;

ENTRY(ResetISR)

SECTIONS
{
    .intvecs : { KEEP(*(.intvecs)) } > SRAM

    .text : ALIGN(4)
    {
        *(.text .text.*)
        KEEP(*(.init)) KEEP(*(.fini))
    } > SRAM

    .rodata : ALIGN(4) { *(.rodata .rodata.*) } > SRAM

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > SRAM
    .ARM.exidx : { __exidx_start = .; *(.ARM.exidx* .gnu.linkonce.armexidx.*) __exidx_end = .; } > SRAM

    .init_array : ALIGN(4)
    {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > SRAM

    .data : ALIGN(4) { __data_start = .; *(.data .data.*) __data_end = .; } > SRAM

    .bss (NOLOAD) : ALIGN(4) { __bss_start = .; *(.bss .bss.*) *(COMMON) . = ALIGN(4); __bss_end = .; } > SRAM

    .heap (NOLOAD) : ALIGN(8) { __heap_start = .; . += HEAP_SIZE; __heap_end = .; } > SRAM

    .stack (NOLOAD) : ALIGN(8) { __stack_bottom = .; . += SYSTEM_STACK_SIZE; __stack_top = .; } > SRAM
}
