# The packet text codec: pure, built natively for fuzzing too. The ANSI code page is
# the system's in the Windows build and an ISO-8859-1 stand-in natively.
if(WIN32)
  set(_ansi_code_page ${CMAKE_CURRENT_LIST_DIR}/AnsiCodePageWin32.cpp)
else()
  set(_ansi_code_page ${CMAKE_CURRENT_LIST_DIR}/AnsiCodePageLatin1.cpp)
endif()
add_library(agent_packet STATIC ${CMAKE_CURRENT_LIST_DIR}/Packet.cpp ${CMAKE_CURRENT_LIST_DIR}/PacketText.cpp
                         ${_ansi_code_page})
target_include_directories(agent_packet PUBLIC ${CMAKE_CURRENT_LIST_DIR})
