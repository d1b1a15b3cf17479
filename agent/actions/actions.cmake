# Drive list, defragmentation and remote-desktop control. The text and name rules are pure
# (agent_action_rules); the handlers form agent_actions.
# The companion declarations are Windows-only, so these are too.
if(WIN32)
  add_library(agent_action_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/DriveRules.cpp ${CMAKE_CURRENT_LIST_DIR}/ViewerCommand.cpp)
  target_include_directories(agent_action_rules PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(agent_action_rules PUBLIC agent_packet agent_suite_headers)
  target_include_directories(agent_action_rules PRIVATE ${CMAKE_SOURCE_DIR}/agent/protocol)  # ListRowValue.h
endif()

if(WIN32 AND TARGET agent_protocol)
  add_library(agent_actions OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/DefragActions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RemoteDesktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RemoteDesktopIpc.cpp)
  target_include_directories(agent_actions PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(agent_actions PUBLIC agent_action_rules agent_protocol agent_suite)
endif()
