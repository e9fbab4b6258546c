s7_bench(bench_codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_count.cpp DEPS utils sdk_driver_convert json)
