ostwick_add_test(people_records_test LABELS people
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PersonRecordTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SearchesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LyncPeopleTest.cpp
  LIBS LyncPeople)
target_include_directories(people_records_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)
