# A consumer of a sanitized library must be built with the same sanitizers.
if(SERVINST_SANITIZE)
  set(consumer_flags "-fsanitize=${SERVINST_SANITIZE}")
else()
  set(consumer_flags "")
endif()
target_compile_definitions(packaging_install_test PRIVATE
  SERVINST_CONSUMER_FLAGS="${consumer_flags}")
# The tar reader is tested on its own, from the packer's source.
target_sources(packaging_tar_count_test PRIVATE ${PROJECT_SOURCE_DIR}/packaging/tar_count.cpp)
# The packer's tests run the packer, the stub and the helpers of this build;
# the ELF and install tests also read the sample image and its tree.
foreach(t packaging_mkimage_test packaging_helpers_test packaging_elf_test packaging_large_test
    packaging_install_test packaging_second_stage_test)
  add_dependencies(${t} servinst-mkimage stub bunzip unzstd)
endforeach()
add_dependencies(packaging_elf_test image)
add_dependencies(packaging_install_test image setup)
add_dependencies(packaging_second_stage_test image setup)
# Static links are not possible in a sanitized build.
foreach(t packaging_elf_test packaging_second_stage_test)
  if(SERVINST_SANITIZE)
    target_compile_definitions(${t} PRIVATE SERVINST_SANITIZED=1)
  else()
    target_compile_definitions(${t} PRIVATE SERVINST_SANITIZED=0)
  endif()
endforeach()
