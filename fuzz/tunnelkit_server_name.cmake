# Tunnelkit's server-name parser: configured server addresses and names passed to SslConnect.
kz_fuzz_target(fuzz_server_name
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_name.cpp
  LIBS tunnelkit_server_name)
