# The agent's view of the suite's companion libraries (KZ_COMPANION_LIBS), whose public headers
# live in include/ of their own folders under suite/.
#   agent_suite_headers: every companion's public headers (<name>_api), in both builds.
#   agent_suite:         those headers and, in the Windows build, the import library of every
#                        companion DLL.
add_library(agent_suite_headers INTERFACE)
add_library(agent_suite INTERFACE)
target_link_libraries(agent_suite INTERFACE agent_suite_headers)
foreach(lib ${KZ_COMPANION_LIBS})
  string(TOLOWER ${lib} lower)
  target_link_libraries(agent_suite_headers INTERFACE ${lower}_api)
  if(WIN32)
    target_link_libraries(agent_suite INTERFACE ${lib})
  endif()
endforeach()

# kz_copy_suite_dlls(<target>): puts the companion DLLs beside <target>'s executable so that it
# starts from its build folder (and under Wine) without any search path. Windows build only.
function(kz_copy_suite_dlls target)
  foreach(lib ${KZ_COMPANION_LIBS})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${lib}> $<TARGET_FILE_DIR:${target}>)
  endforeach()
endfunction()
