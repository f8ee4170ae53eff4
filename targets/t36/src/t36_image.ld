/* The updater image on the STM32U595: loaded into SRAM and run from there.
   Vector table at 0x20000000, code and data after it, the zero-initialised
   data ending at or below 0x200775C0, the heap from there to the 1 KiB
   interrupt stack below the top of SRAM (0x20270000). The start-up code
   copies nothing; it zeroes .bss and runs the static constructors. */
MEMORY
{
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x270000
}

ENTRY(Reset_Handler)

__image_budget_end = 0x200775C0;
__stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
__isr_stack_size = 1024;

SECTIONS
{
  .isr_vector : {
    KEEP(*(.isr_vector))
  } > SRAM
  ASSERT(ADDR(.isr_vector) == 0x20000000, "the vector table must open SRAM")

  .text : {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > SRAM

  .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } > SRAM

  .init_array : {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > SRAM

  .data : {
    *(.data .data.*)
    . = ALIGN(8);
  } > SRAM

  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > SRAM

  /* The budget: code, data and zero-initialised data end below the heap. */
  ASSERT(__bss_end <= __image_budget_end,
         "t36_image: text + data + bss exceed the 488,896 bytes below the heap")
  __heap_start = __image_budget_end;
  __heap_end = __stack_top - __isr_stack_size;

  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
