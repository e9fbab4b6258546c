# The driver executable: the entry and everything it stands on.
add_executable(s7-driver ${PROJECT_SOURCE_DIR}/main.cpp)
target_link_libraries(s7-driver PRIVATE sdk_driver services check)
target_include_directories(s7-driver PRIVATE ${S7_GENERATED_DIR})
add_dependencies(s7-driver s7_version_files)
s7_warnings(s7-driver)
install(TARGETS s7-driver RUNTIME DESTINATION bin COMPONENT driver)
