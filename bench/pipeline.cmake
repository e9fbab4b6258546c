s7_bench(bench_pipeline SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp DEPS s7_engine s7sim_lib)
