# The HTTP facility's contract: one table, built against the backend of the system the build is
# for (libcurl on Linux, WinHTTP on Windows), run against the loopback HTTPS server and proxy of
# the harness, which starts before the table's tests and ends after them.
if(NOT MIRVEL_TESTS)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(http_fixture ${CMAKE_BINARY_DIR}/shell-https-fixture)
add_executable(mirvel_shell_http_contract_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/http_contract/http_facility_contract_test.cpp)
target_link_libraries(mirvel_shell_http_contract_tests PRIVATE mirvel_shell_hooks mirvel_platform_testing
  GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(mirvel_shell_http_contract_tests PRIVATE
  MIRVEL_HTTPS_FIXTURE="${MIRVEL_TEST_HOST_ROOT}${http_fixture}")
gtest_discover_tests(mirvel_shell_http_contract_tests DISCOVERY_TIMEOUT 60 ${MIRVEL_TEST_DISCOVERY}
  PROPERTIES FIXTURES_REQUIRED shell_https_fixture)
add_test(NAME shell_https_fixture_start
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/harness/https_fixture_server.py start ${http_fixture})
add_test(NAME shell_https_fixture_stop
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/harness/https_fixture_server.py stop ${http_fixture})
set_tests_properties(shell_https_fixture_start PROPERTIES FIXTURES_SETUP shell_https_fixture)
set_tests_properties(shell_https_fixture_stop PROPERTIES FIXTURES_CLEANUP shell_https_fixture)
