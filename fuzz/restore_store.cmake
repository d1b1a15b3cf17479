# Parsers of outside input in the held-file store: the database file and the UI's page (both
# the service's command decoder and the UI program's answer reader).
kz_fuzz_target(fuzz_database_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_database_load.cpp LIBS restore_database)
kz_fuzz_target(fuzz_ui_page SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ui_page.cpp LIBS restore_uichannel restore_uipage)
target_include_directories(fuzz_ui_page PRIVATE ${CMAKE_SOURCE_DIR}/tests/restore/heldfiles ${CMAKE_SOURCE_DIR}/tests/restore/uichannel)
