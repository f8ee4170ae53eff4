# The updater image: every firmware library of the device build behind the
# start-up code, linked with t36_image.ld. Any C library allocator that would
# be linked in is an undefined symbol (a link error naming it): firmware
# allocations go to the system heap only.
set(T36_IMAGE_LD ${CMAKE_CURRENT_SOURCE_DIR}/t36_image.ld)
set(T36_IMAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/t36_image.cpp)
file(WRITE ${T36_IMAGE_SOURCE} "// The image is made of its libraries.\n")
add_executable(t36_image ${T36_IMAGE_SOURCE})
set_target_properties(t36_image PROPERTIES SUFFIX .elf LINK_DEPENDS ${T36_IMAGE_LD})
target_link_libraries(t36_image PRIVATE t36_firmware)
set(T36_LIBC_ALLOCATORS malloc free calloc realloc memalign _malloc_r _free_r _calloc_r _realloc_r
    _memalign_r _sbrk _sbrk_r)
list(TRANSFORM T36_LIBC_ALLOCATORS PREPEND "-Wl,--wrap=")
target_link_options(t36_image PRIVATE -T${T36_IMAGE_LD}
  -Wl,-u,Reset_Handler -Wl,-u,toka_hal_interrupt_vectors
  -Wl,-Map=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/t36_image.map ${T36_LIBC_ALLOCATORS})
add_custom_command(TARGET t36_image POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:t36_image>
          ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/t36_image.bin
  COMMENT "t36_image.bin")

# Size report: text, data and bss per firmware library in the image and for
# the image, against the budget, with the largest symbols.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_target(t36_size_report ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/size_report.py
          --size ${CMAKE_SIZE} --nm ${CMAKE_NM} --budget 488896
          --map ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/t36_image.map $<TARGET_FILE:t36_image>
  DEPENDS t36_image
  COMMENT "Size of the image"
  VERBATIM)
