s7_bench(bench_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cpp DEPS services s7sim_lib)
