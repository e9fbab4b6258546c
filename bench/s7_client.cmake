s7_bench(bench_s7_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/s7_client_bench.cpp DEPS s7 s7sim_lib)
