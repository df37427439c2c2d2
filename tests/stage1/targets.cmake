# The image tests link stubs against the library just built, with the same
# sanitizer flags.
if(SERVINST_SANITIZE)
  set(stub_flags "-fsanitize=${SERVINST_SANITIZE} -fno-sanitize-recover=all")
else()
  set(stub_flags "")
endif()
target_compile_definitions(stage1_image_test PRIVATE SERVINST_STUB_FLAGS="${stub_flags}")
add_dependencies(stage1_image_test servinst-mkimage)

# A stub whose archive type tag is unknown: "bz" is a prefix of a known tag.
add_executable(stub_unknown_tag ${PROJECT_SOURCE_DIR}/stage1/stage1app.cpp)
target_compile_definitions(stub_unknown_tag PRIVATE
  STAGE1_ARCHIVE_SIZE=1 STAGE1_HELPER_SIZE=0 STAGE1_ARCHIVE_TAG="bz")
target_link_libraries(stub_unknown_tag PRIVATE servinst)
target_compile_definitions(stage1_stage1_test PRIVATE
  STUB_UNKNOWN_TAG="$<TARGET_FILE:stub_unknown_tag>")
add_dependencies(stage1_stage1_test stub_unknown_tag)
