# The driver executable: the entry and everything it stands on.
add_executable(s7-driver ${PROJECT_SOURCE_DIR}/main.cpp)
target_link_libraries(s7-driver PRIVATE sdk_driver services)
s7_warnings(s7-driver)
