# The driver that the installer-object tests run as a child process.
add_executable(servinstlib_inst_driver ${CMAKE_CURRENT_LIST_DIR}/inst_driver.cpp)
target_link_libraries(servinstlib_inst_driver PRIVATE servinst)
foreach(t servinstlib_options_test servinstlib_cleanup_test)
  if(TARGET ${t})
    add_dependencies(${t} servinstlib_inst_driver)
    target_compile_definitions(${t} PRIVATE
      SERVINST_INST_DRIVER="$<TARGET_FILE:servinstlib_inst_driver>")
  endif()
endforeach()
# The reference second stage, run by the setup tests inside a copy of the sample tree.
if(TARGET servinstlib_setup_run_test)
  add_dependencies(servinstlib_setup_run_test setup)
  target_compile_definitions(servinstlib_setup_run_test PRIVATE
    SERVINST_SETUP="$<TARGET_FILE:setup>")
endif()
