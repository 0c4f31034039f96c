# The first install step: of the folders the install may create (listed at configure time from
# the uninstall steps), notes those already there. The receipt then lists only the others.
# A package is recorded by the package manager, and its receipt by its maintainer scripts.
if(OMBREL_PACKAGING)
  return()
endif()
include("${OMBREL_INSTALL_FOLDERS_FILE}")
set(OMBREL_PREEXISTING_FOLDERS "")
foreach(f IN LISTS OMBREL_INSTALL_FOLDERS)
  if(EXISTS "$ENV{DESTDIR}${f}" OR IS_SYMLINK "$ENV{DESTDIR}${f}")
    list(APPEND OMBREL_PREEXISTING_FOLDERS "${f}")
  endif()
endforeach()
