# The Wine that runs this build's programs: the loader of the build's architecture, chosen
# explicitly (Debian's "wine" script takes the 32-bit loader whenever its file exists, even on
# hosts that cannot execute it), its own wineserver, a prefix of the matching kind, and the DLL
# overrides of every run. All of it comes from cmake/wine.conf, which the scripts read too.

# kz_read_wine_conf(<arch>): sets KZ_WINE_LOADER, KZ_WINESERVER, KZ_WINEARCH and
# KZ_WINEDLLOVERRIDES in the caller from cmake/wine.conf for <arch> (i686 or x86_64).
function(kz_read_wine_conf arch)
  set(conf ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/wine.conf)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${conf})
  # Values hold ";", the list separator: read the file whole and split it into lines by hand.
  file(READ ${conf} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[A-Za-z0-9_.]+=")
      continue()
    endif()
    string(REPLACE "<semicolon>" ";" line "${line}")
    string(FIND "${line}" "=" at)
    string(SUBSTRING "${line}" 0 ${at} key)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${line}" ${at} -1 value)
    if(key MATCHES "^([a-z0-9_]+)\\.(.+)$")
      if(NOT CMAKE_MATCH_1 STREQUAL arch)
        continue()
      endif()
      set(key ${CMAKE_MATCH_2})
    endif()
    set(wine_${key} "${value}")
  endforeach()
  foreach(key KZ_WINE WINESERVER WINEARCH WINEDLLOVERRIDES)
    if(NOT DEFINED wine_${key})
      message(FATAL_ERROR "${conf} gives no ${key} for ${arch}")
    endif()
  endforeach()
  set(KZ_WINE_LOADER "${wine_KZ_WINE}" PARENT_SCOPE)
  set(KZ_WINESERVER "${wine_WINESERVER}" PARENT_SCOPE)
  set(KZ_WINEARCH "${wine_WINEARCH}" PARENT_SCOPE)
  set(KZ_WINEDLLOVERRIDES "${wine_WINEDLLOVERRIDES}" PARENT_SCOPE)
endfunction()

if(WIN32)
  kz_read_wine_conf(${CMAKE_SYSTEM_PROCESSOR})
  # Per-test environment. The overrides are not set here (their ";" would split the list):
  # cmake/wine-run and the Python helpers read them from wine.env, named by KZ_WINE_ENV.
  set(KZ_WINE_ENVIRONMENT
    "KZ_WINE=${KZ_WINE_LOADER};WINELOADER=${KZ_WINE_LOADER};WINESERVER=${KZ_WINESERVER};WINEARCH=${KZ_WINEARCH};KZ_WINE_ENV=${CMAKE_BINARY_DIR}/wine.env")
endif()

# kz_write_wine_env(): writes <build>/wine.env, the same settings for scripts and Python helpers
# that run programs of this build outside CTest.
function(kz_write_wine_env)
  file(WRITE ${CMAKE_BINARY_DIR}/wine.env
    "KZ_WINDOWS_ARCH=${CMAKE_SYSTEM_PROCESSOR}\n"
    "KZ_WINE=${KZ_WINE_LOADER}\n"
    "WINELOADER=${KZ_WINE_LOADER}\n"
    "WINESERVER=${KZ_WINESERVER}\n"
    "WINEARCH=${KZ_WINEARCH}\n"
    "WINEPREFIX=${KZ_WINEPREFIX}\n"
    "WINEDLLOVERRIDES=${KZ_WINEDLLOVERRIDES}\n")
endfunction()

# kz_unit_test(<target> SOURCES ... LIBS ...): a GoogleTest executable run by CTest under Wine.
function(kz_unit_test target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} gtest gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${KZ_WINEPREFIX};${KZ_WINE_ENVIRONMENT}"
    TIMEOUT 300)
endfunction()

# kz_system_test(<name> <pytest file> [extra pytest args]): a pytest module run by CTest.
# System tests share the Wine prefix, registry and ports, so they run one at a time.
function(kz_system_test name file)
  add_test(NAME ${name}
    COMMAND ${KZ_PYTHON} -m pytest -q -p no:cacheprovider ${file} ${ARGN}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/system)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${KZ_WINEPREFIX};${KZ_WINE_ENVIRONMENT};KZ_BUILD_DIR=${CMAKE_BINARY_DIR};KZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    RUN_SERIAL TRUE
    TIMEOUT 900)
endfunction()

# kz_fuzz_target(<name> SOURCES ... LIBS ...): native libFuzzer target, built by the fuzz preset.
function(kz_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# The suite's companion DLLs that the agent links against, in the order they are linked, copied
# and installed. Written here only.
set(KZ_COMPANION_LIBS Basekit Machinetag Tunnelkit Sysprobe Guardstat Compactor Deskrelay)

# kz_companion_library(<Name> <export definition> SOURCES ... [LIBS ...]): one companion DLL,
# <Name>.dll, that owns its public headers in include/ of its folder. <name>_api carries those
# headers alone (for the platform-free code and the native build, where the DLL is not built).
function(kz_companion_library name define)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  string(TOLOWER ${name} lower)
  add_library(${lower}_api INTERFACE)
  target_include_directories(${lower}_api INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(WIN32)
    add_library(${name} SHARED ${A_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
    target_compile_definitions(${name} PRIVATE ${define})
    target_link_libraries(${name} PUBLIC ${lower}_api PRIVATE ${A_LIBS})
  endif()
endfunction()

# kz_message_table(<target> <file.mc>): compiles an event message table with windmc and links
# it into the target's resources, so the event viewer can show the texts the target logs.
function(kz_message_table target mc)
  get_filename_component(_name ${mc} NAME_WE)
  get_filename_component(_mc ${mc} ABSOLUTE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_messages)
  string(REGEX REPLACE "windres(\\.exe)?$" "windmc" _windmc "${CMAKE_RC_COMPILER}")
  add_custom_command(
    OUTPUT ${_dir}/${_name}.rc ${_dir}/${_name}.bin ${_dir}/${_name}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${_windmc} -h ${_dir} -r ${_dir} ${_mc}
    DEPENDS ${_mc}
    COMMENT "Compiling message table ${_name}.mc"
    VERBATIM)
  target_sources(${target} PRIVATE ${_dir}/${_name}.rc)
  set_property(SOURCE ${_dir}/${_name}.rc APPEND PROPERTY OBJECT_DEPENDS ${_dir}/${_name}.bin)
  # windres finds the .bin named in the generated script through the include path.
  set_property(SOURCE ${_dir}/${_name}.rc APPEND PROPERTY INCLUDE_DIRECTORIES ${_dir})
endfunction()
