# Report handlers against fakes of Sysprobe, Guardstat and the connection at the link seam.
if(TARGET agent_protocol)
  kz_unit_test(report_lists_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReportListsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ReportFakes.cpp
            ${CMAKE_SOURCE_DIR}/agent/reports/ReportHandlers.cpp
    LIBS agent_report_lists agent_protocol)
  # The fakes replace the libraries' exports, so both sides are built as if they were the library.
  target_compile_definitions(report_lists_tests PRIVATE SYSPROBE_BUILD GUARDSTAT_BUILD)
  target_include_directories(report_lists_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  kz_copy_suite_dlls(report_lists_tests)
endif()
