# Parsers of outside input in the held-file store: the database file and the UI's page.
kz_fuzz_target(fuzz_database_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_database_load.cpp LIBS restore_store)
kz_fuzz_target(fuzz_ui_page SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ui_page.cpp LIBS restore_store)
target_include_directories(fuzz_ui_page PRIVATE ${CMAKE_SOURCE_DIR}/tests/restore/store)
