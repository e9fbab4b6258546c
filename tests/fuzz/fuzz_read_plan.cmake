s7_fuzzer(fuzz_read_plan SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_read_plan.cpp DEPS s7)
