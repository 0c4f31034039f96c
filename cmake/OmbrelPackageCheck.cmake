# Read by CPack before it packs: a build tree the package cannot be made from stops it here.
if(CPACK_OMBREL_REFUSED)
  message(FATAL_ERROR "${CPACK_OMBREL_REFUSED}")
endif()
# Time stamps from the changelog unless the environment names its own.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_OMBREL_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_OMBREL_SOURCE_DATE_EPOCH}")
endif()
