# The soak: the load harness's plant for an hour or more with faults (run by hand; see the top of
# soak.cpp). Never a test.
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(soak PRIVATE bench_plant)
target_compile_definitions(soak PRIVATE S7_DRIVER="$<TARGET_FILE:s7-driver>" S7_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(soak s7-driver)
s7_warnings(soak)
