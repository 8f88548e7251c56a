# The HTTP facility's contract: one table, built against the backend of the system the build is
# for (libcurl on Linux, WinHTTP on Windows), run against the loopback HTTPS server and proxy of
# the harness, which starts before the table's tests and ends after them.
if(NOT MIRVEL_TESTS)
  return()
endif()
set(http_fixture ${CMAKE_BINARY_DIR}/shell-https-fixture)
add_executable(mirvel_shell_http_contract_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/http_contract/http_facility_contract_test.cpp)
target_link_libraries(mirvel_shell_http_contract_tests PRIVATE mirvel_shell_hooks mirvel_platform_testing
  GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_definitions(mirvel_shell_http_contract_tests PRIVATE
  MIRVEL_HTTPS_FIXTURE="${MIRVEL_TEST_HOST_ROOT}${http_fixture}")
gtest_discover_tests(mirvel_shell_http_contract_tests DISCOVERY_TIMEOUT 60 ${MIRVEL_TEST_DISCOVERY}
  PROPERTIES FIXTURES_REQUIRED shell_https_fixture)
mirvel_https_fixture(shell_https_fixture ${http_fixture})
