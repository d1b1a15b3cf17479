# bench_restore_capture: one DeleteRequest handled against 100 000 held records and 100 000
# candidates (Windows exe, run under Wine by hand).
if(WIN32 AND TARGET restore_capture)
  add_executable(bench_restore_capture ${CMAKE_CURRENT_LIST_DIR}/bench_restore_capture.cpp)
  target_link_libraries(bench_restore_capture PRIVATE restore_capture)
  target_link_options(bench_restore_capture PRIVATE -municode)
endif()
