# Tests of the platform services of the driver client and the USB, printer and disk bridges.
ombrel_add_test(platform_services_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/DiskEventsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VolumesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PrintSystemTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbRegistryTest.cpp
  LIBS platform_core platform_shares Qt6::DBus Qt6::Test
  LABELS platform)
