s7_fuzzer(fuzz_iso_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_iso_session.cpp DEPS s7)
