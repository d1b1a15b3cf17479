# Held-file store: database save and load, UI listing and one maintenance pass at 100 000 records.
if(WIN32)
  add_executable(bench_restore_store ${CMAKE_CURRENT_LIST_DIR}/restore_store_bench.cpp)
  target_link_libraries(bench_restore_store PRIVATE restore_database restore_uichannel restore_maintenance restore_heldfiles_fakes)
  target_link_options(bench_restore_store PRIVATE -municode)
endif()
