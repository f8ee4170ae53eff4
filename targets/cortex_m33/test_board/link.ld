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
  /* The board's table first: a program may link the image's own table too. */
  .isr_vector : {
    KEEP(*board.cpp.obj(.isr_vector))
    KEEP(*(.isr_vector))
  } > SSRAM1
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
  /* The runtime core's heap, for programs that link it: from here to 64 KiB
     below the top, which stays the main stack's. */
  __heap_start = ALIGN(__bss_end, 8);
  __heap_end = __stack_top - 64K;
}
ASSERT(t36_m33_vectors == ORIGIN(SSRAM1), "the board's vector table must come first")
