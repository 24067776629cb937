# The Lync record source: predictive search per keystroke, equivalence
# searches and the contact load, each against a bare loop in the same run.
ostwick_add_bench(people_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/people_bench.cpp
  LIBS LyncPeople fenniclogger compat_win32)
target_include_directories(people_bench PRIVATE
  ${CMAKE_SOURCE_DIR}/people/src ${CMAKE_SOURCE_DIR}/people/tests)
