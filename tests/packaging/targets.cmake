# A consumer of a sanitized library must be built with the same sanitizers.
if(SERVINST_SANITIZE)
  set(consumer_flags "-fsanitize=${SERVINST_SANITIZE}")
else()
  set(consumer_flags "")
endif()
target_compile_definitions(packaging_install_test PRIVATE
  SERVINST_CONSUMER_FLAGS="${consumer_flags}")
