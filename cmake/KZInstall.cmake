# The layout a Windows administrator deploys (cmake --install <build> --prefix <folder>):
#   HalvexCloudAgent/       the agent, its companion DLLs, the six plug-ins, Viewhost.exe,
#                           a commented sample Network.ini and README.txt
#   KZFileRestoreSrv_Win8/  the file-restore service, KZCommon.dll and KZFileRestore.exe, the
#                           program people use to restore what the service holds
#   KZRegMod.exe
# Test peers, benchmarks, tests and the stand-in fltlib.dll are never installed. scripts/package
# builds the Windows Installer packages from this layout.
set(_agent_dir HalvexCloudAgent)
install(TARGETS HalvexCloudAgent Viewhost RUNTIME DESTINATION ${_agent_dir})
foreach(lib ${KZ_COMPANION_LIBS})
  # The DLL only, not its import library.
  install(FILES $<TARGET_FILE:${lib}> DESTINATION ${_agent_dir})
endforeach()
foreach(plugin ${KZ_SCANFIX_PLUGINS})
  install(TARGETS ${plugin} LIBRARY DESTINATION ${_agent_dir})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/agent/host/install/Network.ini
              ${CMAKE_SOURCE_DIR}/agent/host/install/README.txt
        DESTINATION ${_agent_dir})

install(TARGETS KZFileRestoreSrv_Win8 KZFileRestore RUNTIME DESTINATION KZFileRestoreSrv_Win8)
install(FILES $<TARGET_FILE:KZCommon> DESTINATION KZFileRestoreSrv_Win8)

install(TARGETS KZRegMod RUNTIME DESTINATION .)
