ostwick_add_test(people_concurrency_test LABELS people concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PhoneNumberCacheTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/LockTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ThreadPoolTest.cpp
  LIBS LyncPeople)
target_include_directories(people_concurrency_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src)

ostwick_add_test(people_timer_test LABELS people concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimerTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PersonTimerTest.cpp
  LIBS LyncPeople fenniclogger)
