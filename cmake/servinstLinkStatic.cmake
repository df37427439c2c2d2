# servinst_link_static(TARGET): links a program the way every program that an
# image carries or runs is linked (the stub, the helpers, the reference setup),
# so that it starts on any Linux whatever C library the machine has: the C++
# runtime, libgcc and libmd linked in, and the whole program static. Installed
# with the library's CMake package, so a second stage of one's own built with
# find_package(servinst) links the same way.
#
# Sanitizers can't be linked statically: with SERVINST_SANITIZE set, only the
# C++ runtime and libmd are linked in and the program stays dynamic.
function(servinst_link_static target)
  find_library(SERVINST_LIBMD_STATIC NAMES libmd.a)
  if(SERVINST_LIBMD_STATIC)
    target_link_libraries(${target} PRIVATE ${SERVINST_LIBMD_STATIC})
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  if(NOT SERVINST_SANITIZE)
    target_link_options(${target} PRIVATE -static -s -Wl,--gc-sections)
  endif()
endfunction()
