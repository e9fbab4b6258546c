# The driver load harness: the real s7-driver against simulated CPUs and gateway and a real
# mosquitto (run by hand; see the top of load_harness.cpp). Not a Google Benchmark program.
add_executable(load_harness ${CMAKE_CURRENT_LIST_DIR}/load_harness.cpp)
target_link_libraries(load_harness PRIVATE bench_plant)
target_compile_definitions(load_harness PRIVATE S7_DRIVER="$<TARGET_FILE:s7-driver>")
add_dependencies(load_harness s7-driver)
s7_warnings(load_harness)

# Reading a large configuration document: time and peak memory against its size.
add_executable(config_read ${CMAKE_CURRENT_LIST_DIR}/config_read.cpp)
target_link_libraries(config_read PRIVATE services)
s7_warnings(config_read)
