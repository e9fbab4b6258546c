# The plant of the load harness and the soak: simulated CPUs and gateway, subscriber, driver process.
add_library(bench_plant STATIC ${CMAKE_CURRENT_LIST_DIR}/plant.cpp)
target_link_libraries(bench_plant PUBLIC s7sim_lib gateway_sim_lib base)
s7_warnings(bench_plant)
