ostwick_add_test(fenniclogger_tests
  LABELS platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggingTest.cpp
  LIBS fenniclogger)
