# qm71_add_driver(<name> SOURCES ... [INCLUDES ...] [IMPORTS qm71cm|qm71wh] [LIBS ...])
#
# Natively a driver is a shared object that exports only DriverEntry, loaded by the
# model's PnP manager like a driver image; each image carries its own copy of the
# framework, as the .sys files do. In the Windows drivers build it is a .sys image.

function(qm71_add_driver name)
  cmake_parse_arguments(D "" "" "SOURCES;INCLUDES;IMPORTS;LIBS" ${ARGN})
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    qm71_add_windows_driver(${name} SOURCES ${D_SOURCES} INCLUDES ${D_INCLUDES} IMPORTS ${D_IMPORTS} LIBS ${D_LIBS})
    return()
  endif()
  add_library(${name} SHARED ${D_SOURCES})
  qm71_strict(${name})
  target_include_directories(${name} PRIVATE ${D_INCLUDES})
  target_compile_options(${name} PRIVATE -fno-rtti)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/driver.map -Wl,-Bsymbolic -Wl,--no-undefined)
  # The driver's own libraries (the framework) come before the support drivers they import
  # from, so that a linker with --as-needed keeps the support drivers in every build type.
  target_link_libraries(${name} PRIVATE ${D_LIBS} ${D_IMPORTS} ntmodel)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)
endfunction()
