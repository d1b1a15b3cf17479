# Drive-list, defragmentation and remote-desktop handlers against fakes of Sysprobe, Compactor,
# Deskrelay, Basekit's process helpers and the connection at the link seam.
if(TARGET agent_protocol)
  kz_unit_test(agent_actions_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DefragActionsTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/RemoteDesktopTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ActionFakes.cpp
            ${CMAKE_SOURCE_DIR}/agent/actions/DefragActions.cpp
            ${CMAKE_SOURCE_DIR}/agent/actions/RemoteDesktop.cpp
    LIBS agent_action_rules agent_protocol)
  # The fakes replace the libraries' exports, so both sides are built as if they were the library.
  target_compile_definitions(agent_actions_tests PRIVATE SYSPROBE_BUILD COMPACTOR_BUILD DESKRELAY_BUILD BASEKIT_BUILD)
  target_include_directories(agent_actions_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  kz_copy_suite_dlls(agent_actions_tests)
endif()
