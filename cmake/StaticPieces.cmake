# Everything an image carries or runs (the stub, the helpers, the reference
# setup) is linked statically, so that it starts on any Linux whatever C
# library the machine has. Sanitizers can't be linked statically: a sanitized
# build links these dynamically, and the ELF checks skip.
function(servinst_link_static target)
  if(SERVINST_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  else()
    target_link_options(${target} PRIVATE -static -s -Wl,--gc-sections)
  endif()
endfunction()
