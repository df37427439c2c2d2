# The image tests link stubs against the library just built, with the same
# sanitizer flags.
if(SERVINST_SANITIZE)
  set(stub_flags "-fsanitize=${SERVINST_SANITIZE} -fno-sanitize-recover=all")
else()
  set(stub_flags "")
endif()
target_compile_definitions(stage1_image_test PRIVATE SERVINST_STUB_FLAGS="${stub_flags}")
add_dependencies(stage1_image_test servinst-mkimage)
add_dependencies(stage1_runtime_test servinst-mkimage stub)
