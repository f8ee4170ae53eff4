/* The emulated test board: QEMU's mps2-an505, running Secure. Everything sits
   in SSRAM1 through its Secure alias, where the core finds its vector table
   after reset. */
MEMORY
{
  SSRAM1 (rwx) : ORIGIN = 0x10000000, LENGTH = 4M
}

ENTRY(Reset_Handler)
__stack_top = ORIGIN(SSRAM1) + LENGTH(SSRAM1);

SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > SSRAM1
  .text : { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > SSRAM1
  .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } > SSRAM1
  .init_array : {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > SSRAM1
  .data : { *(.data .data.*) . = ALIGN(8); } > SSRAM1
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > SSRAM1
}
