# The server connection. Its framing and reconnect rules are pure (connection_rules, also built
# natively for fuzzing); agent_connection is the Windows side: socket window, TLS, reconnects.
add_library(connection_rules STATIC ${CMAKE_CURRENT_LIST_DIR}/ConnectionRules.cpp)
target_include_directories(connection_rules PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(WIN32)
  add_library(agent_connection OBJECT ${CMAKE_CURRENT_LIST_DIR}/ServerConnection.cpp)
  target_include_directories(agent_connection PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(agent_connection PUBLIC connection_rules agent_protocol agent_suite ws2_32 user32)
endif()
