# Dispatcher, packet types and time stamps; SentPackets is the send recorder other tests may link.
add_library(agent_sent_packets STATIC ${CMAKE_CURRENT_LIST_DIR}/SentPackets.cpp)
target_include_directories(agent_sent_packets PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(agent_sent_packets PUBLIC agent_protocol)

kz_unit_test(agent_protocol_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InitOrderTest.cpp ${CMAKE_CURRENT_LIST_DIR}/DispatchTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FormatTimestampTest.cpp ${CMAKE_CURRENT_LIST_DIR}/InitOrderPeer.cpp
  LIBS agent_protocol agent_sent_packets)
kz_copy_suite_dlls(agent_protocol_tests)
