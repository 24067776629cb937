ostwick_add_test(fenniclogger_tests
  LABELS platform concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggingTest.cpp
  LIBS fenniclogger)
