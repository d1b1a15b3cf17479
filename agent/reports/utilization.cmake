# Utilization samples, the periodic reports and heartbeat, and the on-demand report.
# The rules are pure (agent_utilization_rules, also built natively); the Windows adapter that
# feeds them from Sysprobe and the connection is part of agent_reports.
add_library(agent_utilization_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/Utilization.cpp)
target_include_directories(agent_utilization_rules PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(agent_utilization_rules PUBLIC agent_packet)

if(WIN32)
  if(NOT TARGET agent_reports)
    add_library(agent_reports OBJECT)
    target_include_directories(agent_reports PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  endif()
  target_sources(agent_reports PRIVATE ${CMAKE_CURRENT_LIST_DIR}/UtilizationCollector.cpp)
  target_link_libraries(agent_reports PUBLIC agent_utilization_rules agent_protocol agent_connection agent_suite)
endif()
