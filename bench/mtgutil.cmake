# Utility library: code-page conversion against ICU and iconv, URL coding
# against libcurl, wildcard lists against fnmatch. Prints the ratios.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MTGUTIL_BENCH_ICU REQUIRED IMPORTED_TARGET icu-uc)
find_package(CURL REQUIRED)
ostwick_add_bench(mtgutil_bench
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mtgutil_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtgutil_convert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtgutil_url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mtgutil_match.cpp
  LIBS MtgUtil PkgConfig::MTGUTIL_BENCH_ICU CURL::libcurl)
