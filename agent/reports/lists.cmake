# System information, process and startup lists. The row and path rules are pure
# (agent_report_lists); the handlers are part of agent_reports.
# The companion declarations are Windows-only, so these are too.
if(WIN32)
  add_library(agent_report_lists STATIC ${CMAKE_CURRENT_LIST_DIR}/ReportLists.cpp)
  target_include_directories(agent_report_lists PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(agent_report_lists PUBLIC agent_packet agent_suite_headers)
  target_include_directories(agent_report_lists PRIVATE ${CMAKE_SOURCE_DIR}/agent/protocol)  # ListRowValue.h
endif()

if(WIN32 AND TARGET agent_protocol)
  if(NOT TARGET agent_reports)
    add_library(agent_reports OBJECT)
    target_include_directories(agent_reports PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  endif()
  target_sources(agent_reports PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ReportHandlers.cpp)
  target_link_libraries(agent_reports PUBLIC agent_report_lists agent_protocol agent_suite)
endif()
