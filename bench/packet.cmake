# bench_packet: the packet codec against RapidJSON on the same text (Windows exe, run
# under Wine by hand). RapidJSON is header-only; its Debian headers are made visible to
# the cross compiler through a link folder in the build tree, so /usr/include itself
# never enters the mingw include path.
if(WIN32)
  set(_rapidjson_headers /usr/include/rapidjson)
  if(EXISTS ${_rapidjson_headers}/document.h)
    set(_rapidjson_root ${CMAKE_BINARY_DIR}/bench/rapidjson-include)
    file(MAKE_DIRECTORY ${_rapidjson_root})
    file(CREATE_LINK ${_rapidjson_headers} ${_rapidjson_root}/rapidjson SYMBOLIC)
    add_executable(bench_packet ${CMAKE_CURRENT_LIST_DIR}/bench_packet.cpp)
    target_include_directories(bench_packet SYSTEM PRIVATE ${_rapidjson_root})
    target_link_libraries(bench_packet PRIVATE agent_packet connection_rules)
  else()
    message(STATUS "bench_packet not built: RapidJSON headers (rapidjson-dev) not found")
  endif()
endif()
