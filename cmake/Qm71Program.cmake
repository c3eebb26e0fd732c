# qm71_add_program(<name> SOURCES ... [RC <file.rc>] [RC_INCLUDES <dir>...] [UNICODE] [NO_ROUTINES]
#                  [EXEC_CHARSET <charset>] [LIBS <lib>...] [ALLOW <dll>...] [FORBID_IMPORTS <routine>...]
#                  [IMPORT_ORDINALS <dll:ordinal>...] [RESOURCES <type/name/language>...] [TEXTS <text>...])
#
# A Win32 program, as qm71_add_driver is for drivers. In the programs build it is <name>.exe, built
# and PE-checked by qm71_add_windows_program (importing only the DLLs in ALLOW, none of the routines
# in FORBID_IMPORTS, each of IMPORT_ORDINALS by ordinal, carrying the RESOURCES and holding the
# TEXTS, settings of its manifest). RC_INCLUDES
# are further folders where windres finds the files the .rc names. Natively it is <name>.so in the build's programs
# folder: a shared object exporting only its entry (WinMain, or wWinMain with UNICODE), bound to
# itself so that it unloads, on win32model, which the Win32 model's launcher loads for each run;
# beside it <name>.res, which mingw-w64's windres makes of the .rc; and <name>_routines, a static
# library of the same sources for direct tests of pure routines (not with NO_ROUTINES). LIBS are the Windows import
# libraries the .exe links (natively win32model stands for all of them). EXEC_CHARSET is the code page the
# narrow literals are compiled to, in both builds.

function(qm71_add_program name)
  cmake_parse_arguments(P "UNICODE;NO_ROUTINES" "RC;EXEC_CHARSET"
    "SOURCES;LIBS;ALLOW;FORBID_IMPORTS;IMPORT_ORDINALS;RESOURCES;RC_INCLUDES;TEXTS" ${ARGN})
  set(unicode "")
  if(P_UNICODE)
    set(unicode UNICODE)
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    qm71_add_windows_program(${name} SOURCES ${P_SOURCES} ${P_RC} ${unicode} LIBS ${P_LIBS} ALLOW ${P_ALLOW}
      FORBID_IMPORTS ${P_FORBID_IMPORTS} IMPORT_ORDINALS ${P_IMPORT_ORDINALS} RESOURCES ${P_RESOURCES}
      TEXTS ${P_TEXTS})
    if(P_EXEC_CHARSET)
      target_compile_options(${name} PRIVATE -fexec-charset=${P_EXEC_CHARSET})
    endif()
    if(P_RC)
      # windres finds the files the .rc names (its manifest) on the include path.
      get_filename_component(rc_dir ${P_RC} DIRECTORY)
      target_include_directories(${name} PRIVATE ${rc_dir} ${P_RC_INCLUDES})
    endif()
    return()
  endif()

  add_library(${name} SHARED ${P_SOURCES})
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/program.map -Wl,-Bsymbolic -Wl,--no-undefined)
  target_link_libraries(${name} PRIVATE win32model)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/programs)

  set(targets ${name})
  if(NOT P_NO_ROUTINES)
    add_library(${name}_routines STATIC ${P_SOURCES})
    target_link_libraries(${name}_routines PUBLIC win32model)
    list(APPEND targets ${name}_routines)
  endif()

  if(P_RC)
    find_program(QM71_WINDRES NAMES i686-w64-mingw32-windres x86_64-w64-mingw32-windres)
    if(NOT QM71_WINDRES)
      message(FATAL_ERROR "The programs' resources need mingw-w64's windres: install the Debian package mingw-w64")
    endif()
    get_filename_component(rc ${P_RC} ABSOLUTE)
    get_filename_component(rc_dir ${rc} DIRECTORY)
    file(GLOB rc_inputs CONFIGURE_DEPENDS ${rc_dir}/*.h ${rc_dir}/*.manifest ${rc_dir}/*.ico)
    set(rc_include_options "")
    foreach(dir ${P_RC_INCLUDES})
      list(APPEND rc_include_options -I ${dir})
      file(GLOB dir_inputs CONFIGURE_DEPENDS ${dir}/*)
      list(APPEND rc_inputs ${dir_inputs})
    endforeach()
    set(res ${CMAKE_BINARY_DIR}/programs/${name}.res)
    add_custom_command(OUTPUT ${res}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/programs
      COMMAND ${QM71_WINDRES} -O res -I ${rc_dir} ${rc_include_options} -i ${rc} -o ${res}
      WORKING_DIRECTORY ${rc_dir}
      DEPENDS ${rc} ${rc_inputs}
      COMMENT "Compiling the resources of ${name}"
      VERBATIM)
    add_custom_target(${name}_resources DEPENDS ${res})
    add_dependencies(${name} ${name}_resources)
  endif()
  foreach(target ${targets})
    qm71_strict(${target})
    if(P_EXEC_CHARSET)
      target_compile_options(${target} PRIVATE -fexec-charset=${P_EXEC_CHARSET})
    endif()
    if(P_UNICODE)
      target_compile_definitions(${target} PRIVATE UNICODE _UNICODE)
    endif()
  endforeach()
endfunction()
