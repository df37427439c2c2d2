# The installer's own parts, tested without the image.
foreach(t installer_transaction_test installer_install_dir_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE setupcore)
  endif()
endforeach()
