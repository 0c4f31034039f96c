# Shared build settings: every target links ombrel_common_cfg.
add_library(ombrel_common_cfg INTERFACE)
target_compile_features(ombrel_common_cfg INTERFACE cxx_std_20)
target_compile_options(ombrel_common_cfg INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra>)
target_compile_definitions(ombrel_common_cfg INTERFACE
  QT_NO_FOREACH
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_DISABLE_DEPRECATED_BEFORE=0x060000
  _FILE_OFFSET_BITS=64)

# Hardening, as Debian builds its packages, for every target of every build of the project
# (several programs run as root): stack protector and clash protection, control-flow protection
# where the compiler has it, position-independent executables, and a read-only relocation table
# bound at load. _FORTIFY_SOURCE needs optimisation (glibc warns without it), so optimised builds
# only; any value the environment set is replaced, never redefined. Fortified glibc headers also
# mark calls such as fchown as warn_unused_result, which no (void) cast silences; the results the
# code leaves unchecked on purpose (best-effort ownership) warn in no other build, so neither here.
include(CheckCCompilerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options(-fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "OMBREL_HAS${flag}" var)
  check_c_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(
  "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-Wno-unused-result>")
add_link_options("LINKER:-z,relro,-z,now")

# Where bundles are laid out in the build tree.
set(OMBREL_BUNDLE_DIR ${CMAKE_BINARY_DIR}/bundles CACHE INTERNAL "")

# ombrel_add_bundle(<target> NAME <BundleName> IDENTIFIER <id> [VERSION <v>]
#                   [RESOURCES <files...>] [STRINGS <files...>])
# Lays a program out as <BundleName>.app/Contents/{MacOS,Resources,Info.plist}.
function(ombrel_add_bundle target)
  cmake_parse_arguments(B "" "NAME;IDENTIFIER;VERSION" "RESOURCES" ${ARGN})
  if(NOT B_VERSION)
    set(B_VERSION ${PROJECT_VERSION})
  endif()
  set(contents ${OMBREL_BUNDLE_DIR}/${B_NAME}.app/Contents)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${B_NAME}
    RUNTIME_OUTPUT_DIRECTORY ${contents}/MacOS
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS)
  set(BUNDLE_NAME ${B_NAME})
  set(BUNDLE_IDENTIFIER ${B_IDENTIFIER})
  set(BUNDLE_VERSION ${B_VERSION})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(BUNDLE_PACKAGE_TYPE APPL)
  else()
    set(BUNDLE_PACKAGE_TYPE BNDL)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${contents}/Info.plist @ONLY)
  foreach(res IN LISTS B_RESOURCES)
    get_filename_component(resname ${res} NAME)
    configure_file(${res} ${contents}/Resources/${resname} COPYONLY)
  endforeach()
  set_property(TARGET ${target} PROPERTY OMBREL_BUNDLE_PATH ${OMBREL_BUNDLE_DIR}/${B_NAME}.app)
  # Every program bundle, for the install rules and the uninstall script.
  if(type STREQUAL "EXECUTABLE")
    set_property(GLOBAL APPEND PROPERTY OMBREL_BUNDLES ${B_NAME})
  endif()
  set_property(GLOBAL APPEND PROPERTY OMBREL_BUNDLE_TARGETS ${target})
endfunction()
