# Sample-rate converters: quality (SNR, THD+N near the band edge) and time
# per 10 ms block of the engine's converters beside libsamplerate, libsoxr
# and the speexdsp resampler at the same ratios. Prints the ratios.
find_package(PkgConfig REQUIRED)
pkg_check_modules(RESAMPLER_BENCH_PEERS REQUIRED IMPORTED_TARGET samplerate soxr speexdsp)
ostwick_add_bench(resampler_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resampler_bench.cpp
          ${CMAKE_SOURCE_DIR}/audio/tests/signal_measure.cpp
  LIBS ruvoengine PkgConfig::RESAMPLER_BENCH_PEERS)
target_include_directories(resampler_bench PRIVATE ${CMAKE_SOURCE_DIR}/audio/tests)
