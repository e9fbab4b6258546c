s7_fuzzer(fuzz_buf2value SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_buf2value.cpp DEPS utils)
s7_fuzzer(fuzz_write_type_convert SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_write_type_convert.cpp DEPS utils)
s7_fuzzer(fuzz_convert_tag SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_convert_tag.cpp DEPS sdk_driver_convert json)
