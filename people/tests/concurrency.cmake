ostwick_add_test(people_concurrency_test LABELS people concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PhoneNumberCacheTest.cpp
  LIBS LyncPeople)
