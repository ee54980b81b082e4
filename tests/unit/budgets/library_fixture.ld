/* The stand-in library's image: one RAM region laid out like the firmware's. */
MEMORY { RAM (rwx) : ORIGIN = 0x20004000, LENGTH = 64K }
ENTRY(entry)
SECTIONS
{
    .text : { *(.text .text.*) } > RAM
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > RAM
    .heap (NOLOAD) : { *(.heap) } > RAM
    .stack (NOLOAD) : { *(.stack) } > RAM
}
