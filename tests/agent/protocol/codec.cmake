kz_unit_test(agent_packet_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketTest.cpp LIBS agent_packet)
