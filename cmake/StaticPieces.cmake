# Everything an image carries or runs (the stub, the helpers, the reference
# setup) is linked statically by servinst_link_static, the same function that
# the installed CMake package gives to second stages built on the library.
include(${CMAKE_CURRENT_LIST_DIR}/servinstLinkStatic.cmake)
