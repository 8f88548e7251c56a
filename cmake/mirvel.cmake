# Each module is one library built from every source in its folder and one test program built
# from every source in its tests/ folder; adding a file needs no edit here.

# Every include is a path from the repository root ("core/result.h", "platform/process.h"): a
# module's folder is its prefix, so no header of ours can shadow a system one.
set(MIRVEL_INCLUDE_DIR ${PROJECT_SOURCE_DIR})

function(mirvel_module name)
  cmake_parse_arguments(M "" "PREFIX" "LINKS;EXCLUDE" ${ARGN})
  if(NOT M_PREFIX)
    message(FATAL_ERROR "mirvel_module(${name}) needs a PREFIX")
  endif()
  if(NOT "${PROJECT_SOURCE_DIR}/${M_PREFIX}" STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}")
    message(FATAL_ERROR "mirvel_module(${name}): a module's folder is named as its prefix ${M_PREFIX}")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${MIRVEL_INCLUDE_DIR})
    target_link_libraries(${name} PUBLIC ${M_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${MIRVEL_INCLUDE_DIR})
    target_link_libraries(${name} INTERFACE ${M_LINKS})
  endif()
endfunction()

# Test programs run from the build tree; MIRVEL_TEST_BIN_DIR tells them where the built
# programs and test doubles are, MIRVEL_TEST_SIGNING_KEY which private key signs for the build's
# release key (empty when the build trusts the makers' key).
# A cross-built test program sees the build tree through the emulator's drive of the host's
# root (wine's Z:); listing its tests runs it, so that waits for ctest rather than the build.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(MIRVEL_TEST_HOST_ROOT "Z:")
  set(MIRVEL_TEST_DISCOVERY DISCOVERY_MODE PRE_TEST)
else()
  set(MIRVEL_TEST_HOST_ROOT "")
  set(MIRVEL_TEST_DISCOVERY "")
endif()

# EXCLUDE names test files (in tests/) that the build leaves out, e.g. those of facilities that
# have no backend on the target system yet. The tests that the GoogleTest filter SERIAL names never
# run at the same time as each other.
function(mirvel_tests name)
  # SERIAL: a test filter run one at a time, under SERIAL_LOCK (this program's own lock unless named).
  # EMULATOR: the command the program runs under in place of the cross build's emulator.
  cmake_parse_arguments(T "" "SERIAL;SERIAL_LOCK" "LINKS;PROPERTIES;EXCLUDE;EMULATOR" ${ARGN})
  if(NOT T_SERIAL_LOCK)
    set(T_SERIAL_LOCK ${name}_serial)
  endif()
  if(NOT MIRVEL_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(ex IN LISTS T_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/tests/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MIRVEL_TEST_BIN_DIR="${MIRVEL_TEST_HOST_ROOT}${CMAKE_BINARY_DIR}/bin"
    MIRVEL_SOURCE_DIR="${MIRVEL_TEST_HOST_ROOT}${CMAKE_SOURCE_DIR}"
    MIRVEL_TEST_SIGNING_KEY="${MIRVEL_DEV_SIGNING_KEY}")
  # Before the discovery, which takes the emulator when it is declared.
  if(T_EMULATOR)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${T_EMULATOR})
  endif()
  if(T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${MIRVEL_TEST_DISCOVERY} TEST_FILTER "-${T_SERIAL}"
      PROPERTIES ${T_PROPERTIES})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${MIRVEL_TEST_DISCOVERY} TEST_FILTER "${T_SERIAL}"
      PROPERTIES RESOURCE_LOCK ${T_SERIAL_LOCK} ${T_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${MIRVEL_TEST_DISCOVERY} PROPERTIES ${T_PROPERTIES})
  endif()

  # Tests in tests/ports/ bind the fixed local ports of the proxy cores (10808, 10809, 10820) or
  # run a service on them, so they never run at the same time as each other.
  file(GLOB port_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/ports/*.cpp)
  if(port_srcs AND NOT WIN32)
    add_executable(${name}_ports ${port_srcs})
    target_link_libraries(${name}_ports PRIVATE ${T_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_ports PRIVATE
      MIRVEL_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      MIRVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      MIRVEL_TEST_SIGNING_KEY="${MIRVEL_DEV_SIGNING_KEY}")
    gtest_discover_tests(${name}_ports DISCOVERY_TIMEOUT 60
      PROPERTIES RESOURCE_LOCK mirvel_local_ports ${T_PROPERTIES})
  endif()
endfunction()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# ICU's UTF-8 and UTF-16 macros need no library, so the Windows build, which has no ICU, takes
# those headers of the host's ICU (mirvel_icu_macros); no other header of the host comes along.
function(mirvel_icu_macros)
  if(TARGET mirvel_icu_macros)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/host-headers/icu)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK /usr/include/unicode ${dir}/unicode SYMBOLIC)
  add_library(mirvel_icu_macros INTERFACE)
  target_include_directories(mirvel_icu_macros SYSTEM INTERFACE ${dir})
endfunction()

# nlohmann's JSON is headers only: the Windows build takes Debian's, and no other header of the
# host system comes with them.
function(mirvel_header_only_json)
  if(TARGET nlohmann_json::nlohmann_json)
    return()
  endif()
  if(NOT WIN32)
    find_package(nlohmann_json 3 REQUIRED)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/host-headers/json)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK /usr/include/nlohmann ${dir}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${dir})
endfunction()

# The Windows resources of a program: the version record (the same for every program of ours but
# its description), a manifest and, when ICON names one, the icon group. Writes the .rc into
# <build>/windows/<program>.rc and sets OUT to it; a Windows build compiles it into the program.
function(mirvel_windows_resources program)
  cmake_parse_arguments(R "" "DESCRIPTION;MANIFEST;ICON;OUT" "" ${ARGN})
  set(MIRVEL_RC_DESCRIPTION ${R_DESCRIPTION})
  set(MIRVEL_RC_MANIFEST ${R_MANIFEST})
  if(R_ICON)
    set(MIRVEL_RC_ICON "1 ICON \"${R_ICON}\"\n")
  else()
    set(MIRVEL_RC_ICON "")
  endif()
  set(rc ${CMAKE_BINARY_DIR}/windows/${program}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows_resources.rc.in ${rc} @ONLY)
  set(${R_OUT} ${rc} PARENT_SCOPE)
endfunction()

# mirvel_host_tool(<name> SOURCES <files> [PACKAGES <pkg-config names>] [LIBS <-l flags>]): a
# program of the build machine, built by its own compiler for the steps of a cross build (the
# Windows build embeds the page and decodes the icon with the same tools as the Linux build).
# Makes the target host-<name>; its path is ${CMAKE_BINARY_DIR}/host-tools/<name>.
function(mirvel_host_tool name)
  cmake_parse_arguments(H "" "" "SOURCES;PACKAGES;LIBS" ${ARGN})
  find_program(MIRVEL_HOST_CXX NAMES g++ c++ REQUIRED)
  find_program(MIRVEL_HOST_CCACHE ccache)
  set(launcher)
  if(MIRVEL_HOST_CCACHE)
    set(launcher ${MIRVEL_HOST_CCACHE})
  endif()
  set(flags)
  if(H_PACKAGES)
    find_program(MIRVEL_HOST_PKG_CONFIG pkg-config REQUIRED)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_SYSROOT_DIR
        ${MIRVEL_HOST_PKG_CONFIG} --cflags --libs ${H_PACKAGES}
      OUTPUT_VARIABLE pkg_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE pkg_result)
    if(NOT pkg_result EQUAL 0)
      message(FATAL_ERROR "host tool ${name}: pkg-config knows no ${H_PACKAGES} of the build machine")
    endif()
    separate_arguments(flags UNIX_COMMAND "${pkg_flags}")
  endif()
  set(out ${CMAKE_BINARY_DIR}/host-tools/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
    COMMAND ${launcher} ${MIRVEL_HOST_CXX} -std=c++20 -O1 -I${PROJECT_SOURCE_DIR} ${H_SOURCES}
      ${flags} ${H_LIBS} -o ${out}
    DEPENDS ${H_SOURCES} COMMENT "Building ${name} for the build machine" VERBATIM)
  add_custom_target(host-${name} DEPENDS ${out})
endfunction()

# mirvel_https_fixture(<name> <folder>): the loopback HTTPS server and CONNECT proxy of the
# harness (harness/https_fixture_server.py) in <folder>, started before the tests that require
# the CTest fixture <name> and ended after them (tests <name>_start and <name>_stop).
function(mirvel_https_fixture name folder)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(server ${PROJECT_SOURCE_DIR}/harness/https_fixture_server.py)
  add_test(NAME ${name}_start COMMAND ${Python3_EXECUTABLE} ${server} start ${folder})
  add_test(NAME ${name}_stop COMMAND ${Python3_EXECUTABLE} ${server} stop ${folder})
  set_tests_properties(${name}_start PROPERTIES FIXTURES_SETUP ${name})
  set_tests_properties(${name}_stop PROPERTIES FIXTURES_CLEANUP ${name})
endfunction()
