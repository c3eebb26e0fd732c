# Native Linux build: the kernel model, the drivers as shared objects, tests, simulator, benchmarks.

option(QM71_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QM71_CROSS "Also build the Windows images with the mingw-w64 cross compilers" ON)

# Windows widths: WCHAR is 16 bits everywhere, so L"..." literals match the Windows build.
add_compile_options(-fshort-wchar)
if(QM71_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Project code is warning-free; third-party code (GoogleTest) is not held to it.
# In optimised builds gcc 12's -Warray-bounds and -Wrestrict also fire inside the standard
# library's inlined string and vector copies and on a URB built in a buffer sized for the
# request (the documented way), where nothing is out of bounds: those stay warnings there.
function(qm71_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-multichar
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-error=array-bounds -Wno-error=restrict>)
endfunction()

enable_testing()

# GoogleTest from source with the project's flags (Debian's prebuilt library has 4-byte wchar_t).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Each part is added once it has a CMakeLists.txt.
foreach(part platform/probe platform/nt platform/win32 platform/usb platform/support framework port qm71mdm qm71obex qm71hsdp qm71bus qm71uninstall tq40rx_driver tests sim bench)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${part}/CMakeLists.txt)
    add_subdirectory(${part})
  endif()
endforeach()

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Qm71Cross.cmake)
  include(Qm71Cross)
endif()

# libFuzzer targets built with clang and run briefly by CTest (see cmake/Qm71Fuzz.cmake).
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/Qm71Fuzz.cmake)
  include(Qm71Fuzz)
endif()
