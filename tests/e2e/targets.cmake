# The end-to-end tests run the image of the sample distribution.
if(SERVINST_SANITIZE)
  set(e2e_sanitized 1)
  set(e2e_stub_flags "-fsanitize=${SERVINST_SANITIZE}")
else()
  set(e2e_sanitized 0)
  set(e2e_stub_flags "")
endif()
foreach(t e2e_install_test e2e_bare_system_test)
  add_dependencies(${t} image stub servinst-mkimage)
  target_compile_definitions(${t} PRIVATE SERVINST_SANITIZED=${e2e_sanitized}
    SERVINST_STUB_FLAGS="${e2e_stub_flags}")
endforeach()
# The installer's own end-to-end tests run the image too.
foreach(t e2e_setup_options_test e2e_rollback_test e2e_secrets_test e2e_questions_test
    e2e_upgrade_test e2e_playbook_test e2e_install_lock_test e2e_links_test e2e_copy_test)
  if(TARGET ${t})
    add_dependencies(${t} image stub)
  endif()
endforeach()
