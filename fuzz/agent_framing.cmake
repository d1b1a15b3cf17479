# The agent's receive path: bytes from the server framed into packets, each read with Parse.
kz_fuzz_target(fuzz_agent_framing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_agent_framing.cpp
  LIBS connection_rules agent_packet)
