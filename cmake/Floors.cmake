# The project's floors, each a static library that may use only the floors
# below it:
#   servinst_base   identity, paths and quoting, files, processes, locks,
#                   free space, tree removal
#   servinst_image  the image format: facts block, digests, archive tags
#   servinst        the installer support library and the generators
#   servinst_stage1 the first stage (the stub's program, less its entry point)
# SERVINST_ROOT is the source tree; the main build and the fuzz build both
# include this file, so the sources are listed here once.
function(servinst_floor name)
  cmake_parse_arguments(FLOOR "" "" "DIRS;USES" ${ARGN})
  set(sources)
  foreach(dir ${FLOOR_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${SERVINST_ROOT}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/stage1app\\.cpp$")
  add_library(${name} STATIC ${sources})
  add_library(servinst::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${SERVINST_ROOT}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/servinst>)
  target_link_libraries(${name} PUBLIC ${FLOOR_USES})
endfunction()

servinst_floor(servinst_base DIRS base)
servinst_floor(servinst_image DIRS image USES servinst_base md)
servinst_floor(servinst DIRS servinstlib generators USES servinst_base md)
servinst_floor(servinst_stage1 DIRS stage1 USES servinst_image servinst)

# Which folders each folder's includes may name; scripts/check-floors.sh reads
# this list and the build runs it, so an include that runs up a floor fails.
set(SERVINST_FLOOR_RULES
  "base:base"
  "image:image,base"
  "servinstlib:servinstlib,generators,base"
  "generators:generators,servinstlib,base"
  "stage1:stage1,image,servinstlib,generators,base"
  "packaging:packaging,image,base"
  "installer:installer,servinstlib,generators,base"
  "helpers:helpers")
