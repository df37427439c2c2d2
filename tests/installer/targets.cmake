# The installer's own parts, tested without the image.
if(TARGET installer_transaction_test)
  target_link_libraries(installer_transaction_test PRIVATE setupcore)
endif()
