s7_bench(bench_app_publication SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_publication_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/alloc_count.cpp DEPS sdk_driver)
