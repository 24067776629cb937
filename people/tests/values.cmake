ostwick_add_test(people_values_test LABELS people
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataErrorStringTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ContactTypesTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PersonConstantsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PhoneNumberTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PersonTimerListTest.cpp
  LIBS LyncPeople)
