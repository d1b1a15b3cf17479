# Time to build and send PROCESS_LIST (300 processes) and DRIVE_LIST (26 volumes) through the real
# handlers, with Sysprobe and the connection replaced at the link seam. Run it by hand:
#   scripts/wine build/windows/bench/agent_reports_bench.exe
if(TARGET agent_protocol)
  add_executable(agent_reports_bench
    ${CMAKE_CURRENT_LIST_DIR}/agent_reports/ReportsBench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_reports/BenchFakes.cpp
    ${CMAKE_SOURCE_DIR}/agent/reports/SystemReports.cpp
    ${CMAKE_SOURCE_DIR}/agent/actions/DefragActions.cpp)
  target_link_options(agent_reports_bench PRIVATE -municode)
  target_compile_definitions(agent_reports_bench PRIVATE SYSPROBE_BUILD GUARDSTAT_BUILD COMPACTOR_BUILD)
  target_link_libraries(agent_reports_bench PRIVATE agent_report_lists agent_action_rules agent_protocol)
  kz_copy_suite_dlls(agent_reports_bench)
endif()
# Time of each Sysprobe and Guardstat call the request handlers make (the real libraries):
#   scripts/wine build/windows/bench/companion_calls_bench.exe [repeats]
if(TARGET Sysprobe AND TARGET Guardstat)
  add_executable(companion_calls_bench ${CMAKE_CURRENT_LIST_DIR}/companion_calls.cpp)
  target_link_options(companion_calls_bench PRIVATE -municode)
  target_link_libraries(companion_calls_bench PRIVATE Sysprobe Guardstat)
  kz_copy_suite_dlls(companion_calls_bench)
endif()
