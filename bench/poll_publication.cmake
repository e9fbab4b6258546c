s7_bench(bench_poll_publication SOURCES ${CMAKE_CURRENT_LIST_DIR}/poll_publication_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_count.cpp DEPS services sdk_driver)
