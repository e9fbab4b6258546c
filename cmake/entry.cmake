# The driver executable: the entry and everything it stands on.
add_executable(s7-driver ${PROJECT_SOURCE_DIR}/main.cpp)
target_link_libraries(s7-driver PRIVATE sdk_driver services)
s7_warnings(s7-driver)
install(TARGETS s7-driver RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/s7-driver.service ${PROJECT_SOURCE_DIR}/deploy/s7-driver@.service
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md DESTINATION share/doc/s7-driver)
