kz_unit_test(utilization_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UtilizationTest.cpp
  LIBS agent_utilization_rules)
