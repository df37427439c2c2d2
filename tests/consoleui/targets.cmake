# The driver the console tests run through pipes and pseudo-terminals.
add_executable(consoleui_driver ${CMAKE_CURRENT_LIST_DIR}/consoleui_driver.cpp)
target_link_libraries(consoleui_driver PRIVATE servinst)
target_include_directories(consoleui_driver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

if(TARGET consoleui_consoleui_test)
  add_dependencies(consoleui_consoleui_test consoleui_driver)
  target_compile_definitions(consoleui_consoleui_test PRIVATE
    CONSOLEUI_DRIVER="$<TARGET_FILE:consoleui_driver>")
  target_link_libraries(consoleui_consoleui_test PRIVATE util)
endif()
