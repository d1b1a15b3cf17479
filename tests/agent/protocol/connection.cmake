kz_unit_test(connection_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectionRulesTest.cpp
  LIBS connection_rules)
