# The WebView2 SDK for the Windows build: the folder scripts/fetch-webview2-sdk.sh unpacks (or an
# unpacked copy of the same package), checked file by file, since a copy named by hand has passed
# no digest check of ours. mingw-w64 needs two things the SDK leaves to MSVC: a header named
# "EventToken.h" (mingw ships it in lower case), and __uuidof for the SDK's interfaces, which MSVC
# reads from the MIDL_INTERFACE attribute and mingw from one __CRT_UUID_DECL per interface.
set(MIRVEL_WEBVIEW2_SDK "" CACHE PATH
  "Unpacked WebView2 SDK (include/, x64/): scripts/fetch-webview2-sdk.sh makes build/webview2-sdk/sdk")

set(mirvel_webview2_files
  "include/WebView2.h=8d298691104964129bd6bd8fc3119608607d794135752dc02217f72f7bddedb1"
  "include/WebView2EnvironmentOptions.h=c2a2eac494f4b0c766fa19e1788ad0474a36e4dd9b8b1b22aded7172fcbf8f18"
  "x64/WebView2Loader.dll=462b36fd1be6ca9f7563466a89e57c41ef4a4def3e0a84fa885d203aea4a3aaf")

if(NOT MIRVEL_WEBVIEW2_SDK)
  message(FATAL_ERROR "The Windows build needs the WebView2 SDK: run scripts/fetch-webview2-sdk.sh, "
    "or set MIRVEL_WEBVIEW2_SDK to an unpacked Microsoft.Web.WebView2 1.0.2903.40")
endif()
foreach(entry IN LISTS mirvel_webview2_files)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ ${entry})
  set(file ${CMAKE_MATCH_1})
  set(expected ${CMAKE_MATCH_2})
  set(path ${MIRVEL_WEBVIEW2_SDK}/${file})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "MIRVEL_WEBVIEW2_SDK (${MIRVEL_WEBVIEW2_SDK}) has no ${file}: "
      "run scripts/fetch-webview2-sdk.sh or name an unpacked Microsoft.Web.WebView2 1.0.2903.40")
  endif()
  file(SHA256 ${path} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${path} is not the file of Microsoft.Web.WebView2 1.0.2903.40 "
      "(SHA-256 ${actual}, expected ${expected})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
endforeach()
set(MIRVEL_WEBVIEW2_LOADER_DLL ${MIRVEL_WEBVIEW2_SDK}/x64/WebView2Loader.dll)

set(mirvel_webview2_generated ${CMAKE_BINARY_DIR}/generated/webview2)
file(WRITE ${mirvel_webview2_generated}/EventToken.h.new "#pragma once\n#include <eventtoken.h>\n")
file(COPY_FILE ${mirvel_webview2_generated}/EventToken.h.new ${mirvel_webview2_generated}/EventToken.h
  ONLY_IF_DIFFERENT)

# One __CRT_UUID_DECL per MIDL_INTERFACE("...") line and the interface name on the line after it.
file(STRINGS ${MIRVEL_WEBVIEW2_SDK}/include/WebView2.h webview2_lines)
set(uuids "#pragma once\n// Made at configure time from WebView2.h.\n#include <WebView2.h>\n\n")
set(pending "")
foreach(line IN LISTS webview2_lines)
  if(pending)
    if(line MATCHES "^[ \t]*([A-Za-z0-9_]+)[ \t]*:")
      set(name ${CMAKE_MATCH_1})
      # 8-4-4-4-12 hex digits: three numbers, then eight bytes.
      string(REPLACE "-" "" digits ${pending})
      string(SUBSTRING ${digits} 0 8 d1)
      string(SUBSTRING ${digits} 8 4 d2)
      string(SUBSTRING ${digits} 12 4 d3)
      set(decl "__CRT_UUID_DECL(${name}, 0x${d1}, 0x${d2}, 0x${d3}")
      foreach(at RANGE 16 30 2)
        string(SUBSTRING ${digits} ${at} 2 byte)
        string(APPEND decl ", 0x${byte}")
      endforeach()
      string(APPEND uuids "${decl})\n")
    endif()
    set(pending "")
  elseif(line MATCHES "MIDL_INTERFACE\\(\"([0-9a-fA-F-]+)\"\\)")
    set(pending ${CMAKE_MATCH_1})
  endif()
endforeach()
file(WRITE ${mirvel_webview2_generated}/webview2_uuids.h.new "${uuids}")
file(COPY_FILE ${mirvel_webview2_generated}/webview2_uuids.h.new ${mirvel_webview2_generated}/webview2_uuids.h
  ONLY_IF_DIFFERENT)

# Code includes <webview2_uuids.h>, which brings <WebView2.h>; both are system headers here, so
# the SDK's pragmas stay quiet under -Werror.
add_library(mirvel_webview2_sdk INTERFACE)
target_include_directories(mirvel_webview2_sdk SYSTEM INTERFACE
  ${mirvel_webview2_generated} ${MIRVEL_WEBVIEW2_SDK}/include)
target_link_libraries(mirvel_webview2_sdk INTERFACE ole32 oleaut32 uuid)
