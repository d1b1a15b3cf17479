# The packet codec: the reader and writer, and the object-list reader.
set(_packet_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
kz_fuzz_target(fuzz_packet_parse SOURCES ${_packet_fuzz_dir}/fuzz_packet_parse.cpp LIBS agent_packet)
kz_fuzz_target(fuzz_packet_objectlist SOURCES ${_packet_fuzz_dir}/fuzz_packet_objectlist.cpp LIBS agent_packet)
