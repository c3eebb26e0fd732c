# Cross toolchain: mingw-w64 for x86_64 Windows (Debian package mingw-w64).
# Used by the Windows configurations of this source tree (see Qm71Windows.cmake).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM71_MINGW_TRIPLE x86_64-w64-mingw32)
set(QM71_MINGW_ROOT /usr/${QM71_MINGW_TRIPLE})

set(CMAKE_C_COMPILER ${QM71_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QM71_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${QM71_MINGW_TRIPLE}-windres)

# Headers and libraries come only from the mingw-w64 tree; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${QM71_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
