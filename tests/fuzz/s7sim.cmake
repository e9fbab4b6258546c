s7_fuzzer(fuzz_s7sim_request SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_s7sim_request.cpp DEPS s7sim_lib)
s7_fuzzer(fuzz_platform_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_platform_requests.cpp DEPS services s7sim_lib)
