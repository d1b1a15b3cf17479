# kz_unit_test(<target> SOURCES ... LIBS ...): a GoogleTest executable run by CTest under Wine.
function(kz_unit_test target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} gtest gtest_main)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${KZ_WINEPREFIX}"
    TIMEOUT 300)
endfunction()

# kz_system_test(<name> <pytest file> [extra pytest args]): a pytest module run by CTest.
# System tests share the Wine prefix, registry and ports, so they run one at a time.
function(kz_system_test name file)
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${file} ${ARGN}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/system)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "WINEPREFIX=${KZ_WINEPREFIX};KZ_BUILD_DIR=${CMAKE_BINARY_DIR};KZ_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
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
