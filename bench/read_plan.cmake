s7_bench(bench_read_plan SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_plan_bench.cpp DEPS s7)
