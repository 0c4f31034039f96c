# Read by CPack before it packs: a build tree the package cannot be made from stops it here.
if(CPACK_OMBREL_REFUSED)
  message(FATAL_ERROR "${CPACK_OMBREL_REFUSED}")
endif()
