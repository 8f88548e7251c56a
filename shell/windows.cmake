# The shell's Windows build: the files that have no toolkit in them, the WinHTTP facility, the
# Windows forms of the opener and the file dialog, and the window, tray and web view over Win32
# and WebView2.

# Brotli's own C decoder, from Debian's source package (scripts/fetch-brotli-source.sh puts it
# here); Debian has no mingw build of it.
set(MIRVEL_BROTLI_SOURCE ${PROJECT_SOURCE_DIR}/build/third-party/brotli CACHE PATH
  "Debian's brotli source, unpacked (scripts/fetch-brotli-source.sh)")
if(NOT EXISTS ${MIRVEL_BROTLI_SOURCE}/c/include/brotli/decode.h)
  message(FATAL_ERROR "No brotli source in ${MIRVEL_BROTLI_SOURCE}: run "
    "scripts/fetch-brotli-source.sh build/third-party (scripts/test-windows.sh does)")
endif()
file(GLOB brotli_srcs ${MIRVEL_BROTLI_SOURCE}/c/common/*.c ${MIRVEL_BROTLI_SOURCE}/c/dec/*.c)
add_library(mirvel_brotli_decoder STATIC ${brotli_srcs})
target_include_directories(mirvel_brotli_decoder SYSTEM PUBLIC ${MIRVEL_BROTLI_SOURCE}/c/include)
# Not our code: its warnings are not ours to fail on.
target_compile_options(mirvel_brotli_decoder PRIVATE -w)

mirvel_header_only_json()
file(GLOB shell_srcs RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS *.cpp)
set(shell_other_srcs)
foreach(src IN LISTS shell_srcs)
  # Linux's and GTK's files.
  if(src MATCHES "(_linux|_gtk)\\.cpp$")
    list(APPEND shell_other_srcs ${src})
  endif()
endforeach()
set(shell_links mirvel_core mirvel_platform mirvel_brotli_decoder nlohmann_json::nlohmann_json
  mirvel_webview2_sdk winhttp crypt32 ole32 shell32 uuid user32 gdi32 dwmapi shlwapi bcrypt)
mirvel_module(mirvel_shell PREFIX shell LINKS ${shell_links} EXCLUDE ${shell_other_srcs})

# The page table generator is a tool of the build machine: compiled for it by its own compiler
# from the same sources as the Linux build's (the desktop program's page takes it too).
mirvel_host_tool(page-embed SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tools/page_embed.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/page_assets.cpp ${PROJECT_SOURCE_DIR}/core/subscription.cpp
  ${PROJECT_SOURCE_DIR}/core/unicode_text.cpp
  PACKAGES libbrotlienc libbrotlidec libcrypto)
set(page_embed ${CMAKE_BINARY_DIR}/host-tools/page-embed)

if(NOT MIRVEL_TESTS)
  return()
endif()
list(TRANSFORM shell_srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
list(TRANSFORM shell_other_srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
set(hook_srcs ${shell_srcs})
list(REMOVE_ITEM hook_srcs ${shell_other_srcs})
add_library(mirvel_shell_hooks STATIC ${hook_srcs})
target_include_directories(mirvel_shell_hooks PUBLIC ${MIRVEL_INCLUDE_DIR})
target_link_libraries(mirvel_shell_hooks PUBLIC ${shell_links})
target_compile_definitions(mirvel_shell_hooks PRIVATE MIRVEL_TEST_HOOKS=1)

set(fixture_folder ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixture-page)
file(GLOB_RECURSE fixture_files CONFIGURE_DEPENDS ${fixture_folder}/*)
set(fixture_table ${CMAKE_CURRENT_BINARY_DIR}/mirvel_fixture_page.cpp)
add_custom_command(OUTPUT ${fixture_table} ${CMAKE_CURRENT_BINARY_DIR}/mirvel_fixture_page-policy.txt
  COMMAND ${page_embed} ${fixture_folder} ${fixture_table} ${CMAKE_CURRENT_BINARY_DIR}/mirvel_fixture_page-policy.txt
    "${MIRVEL_SECURITY_POLICY}" mirvel::shell::testing::fixture_page_assets
  DEPENDS host-page-embed ${page_embed} ${fixture_files} COMMENT "Embedding the fixture page" VERBATIM)
add_library(mirvel_fixture_page STATIC ${fixture_table})
target_include_directories(mirvel_fixture_page PUBLIC ${MIRVEL_INCLUDE_DIR})

# The tests of the portable files and of the Windows forms; the libcurl facility's own tests
# need the in-process server of the Linux harness. The window's, the tray's and the file
# dialog's cases show them: they run on the tests' X display (shell/tests/windows/, which
# starts it), one at a time with the other tests that show windows; the wrapper that gives the
# display to wine also tells them it is there (MIRVEL_TEST_DISPLAY_TESTS).
file(GLOB shell_linux_tests RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/tests CONFIGURE_DEPENDS tests/*_linux_test.cpp
  tests/*_gtk_test.cpp)
mirvel_tests(mirvel_shell_tests LINKS mirvel_shell_hooks mirvel_fixture_page mirvel_platform_testing
  EXCLUDE ${shell_linux_tests} http_facility_test.cpp
  SERIAL "WindowsWindowTest.*:WindowsFileDialog.*:WindowsTrayOnDisplay.*" SERIAL_LOCK mirvel_wine_display
  PROPERTIES FIXTURES_REQUIRED x_display
  EMULATOR bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/with_test_display.sh ${CMAKE_BINARY_DIR}/x-display/display
    ${CMAKE_CROSSCOMPILING_EMULATOR})
include(http_contract.cmake)
