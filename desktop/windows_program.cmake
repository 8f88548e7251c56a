# mirvel-desktop.exe: the window, the tray and the page over the shell's WebView2 backend. A GUI
# program (no console) with a UTF-16 entry, its resources (icon group, version record,
# manifest), and WebView2Loader.dll beside it. The page table and the default icon are made by
# the Linux build's own tools, built for the build machine.

# The page table generator is the shell's (shell/windows.cmake).
mirvel_host_tool(icon-tool SOURCES ${PROJECT_SOURCE_DIR}/shell/tools/icon_tool.cpp PACKAGES gdk-pixbuf-2.0)
set(page_embed ${CMAKE_BINARY_DIR}/host-tools/page-embed)
set(icon_tool ${CMAKE_BINARY_DIR}/host-tools/icon-tool)

set(icon_folder ${PROJECT_SOURCE_DIR}/icons)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/default_icon.cpp
  COMMAND ${icon_tool} rgba16 ${icon_folder}/icon.ico ${CMAKE_CURRENT_BINARY_DIR}/default_icon.cpp
    mirvel::desktop::default_icon_rgba
  DEPENDS host-icon-tool ${icon_tool} ${icon_folder}/icon.ico COMMENT "Decoding the default window icon" VERBATIM)

include(page_build.cmake)
set(page_table ${CMAKE_CURRENT_BINARY_DIR}/mirvel_desktop_page.cpp)
add_custom_command(OUTPUT ${page_table} ${CMAKE_CURRENT_BINARY_DIR}/mirvel_desktop_page-policy.txt
  COMMAND ${page_embed} ${page_folder} ${page_table} ${CMAKE_CURRENT_BINARY_DIR}/mirvel_desktop_page-policy.txt
    "${MIRVEL_SECURITY_POLICY}" mirvel::desktop::page_assets
  DEPENDS host-page-embed ${page_embed} ${page_deps} COMMENT "Embedding the page from ${page_folder}" VERBATIM)
add_library(mirvel_desktop_page STATIC ${page_table})
target_include_directories(mirvel_desktop_page PUBLIC ${MIRVEL_INCLUDE_DIR})

add_library(mirvel_desktop_app STATIC
  compiled_app_context.cpp command_bridge.cpp desktop_main.cpp main_window.cpp page_access.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/default_icon.cpp)
target_link_libraries(mirvel_desktop_app PUBLIC mirvel_desktop_lib mirvel_shell)

mirvel_windows_resources(mirvel-desktop DESCRIPTION ${MIRVEL_PRODUCT_NAME}
  MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/windows/mirvel-desktop.manifest ICON ${icon_folder}/icon.ico
  OUT MIRVEL_DESKTOP_RC)
add_executable(mirvel-desktop WIN32 process_entry.cpp entry_windows.cpp ${MIRVEL_DESKTOP_RC})
target_link_libraries(mirvel-desktop PRIVATE mirvel_desktop_app mirvel_desktop_page)
target_compile_options(mirvel-desktop PRIVATE -municode)
target_link_options(mirvel-desktop PRIVATE -municode)
# The loader goes beside the program, where the program looks for it.
add_custom_command(TARGET mirvel-desktop POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MIRVEL_WEBVIEW2_LOADER_DLL} $<TARGET_FILE_DIR:mirvel-desktop>/WebView2Loader.dll
  VERBATIM)
# The install folder as it ships (scripts/package-windows.sh): the program, and the loader as
# Microsoft signed it (an install with --strip leaves files alone).
install(TARGETS mirvel-desktop RUNTIME DESTINATION .)
install(FILES ${MIRVEL_WEBVIEW2_LOADER_DLL} DESTINATION .)
