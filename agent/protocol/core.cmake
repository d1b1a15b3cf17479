# Packet types, the agent's shared state and the dispatcher (agent_protocol).
set(KZ_AGENT_DEFAULT_SERVER "localhost" CACHE STRING
    "Server host name the agent connects to when Network.ini names none")
configure_file(${CMAKE_CURRENT_LIST_DIR}/AgentBuildConfig.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/AgentBuildConfig.h @ONLY)

if(WIN32)
  add_library(agent_protocol OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/AgentContext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FormatTimestamp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PacketDispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PacketType.cpp)
  target_include_directories(agent_protocol PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                                   ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_link_libraries(agent_protocol PUBLIC agent_packet agent_suite ws2_32)
endif()
