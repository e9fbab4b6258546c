s7_fuzzer(fuzz_s7_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_s7_answers.cpp DEPS s7)
