# The page the program embeds: built from ui/ when it is in the tree (npm ci, then the page
# build into the build folder), otherwise the small fixture page of the shell's tests. Sets
# page_folder and page_deps.
option(MIRVEL_PAGE_BUILD "Build the page from ui/ when it is present" ON)
set(page_folder ${PROJECT_SOURCE_DIR}/shell/tests/fixture-page)
file(GLOB_RECURSE page_deps CONFIGURE_DEPENDS ${page_folder}/*)
if(MIRVEL_PAGE_BUILD AND EXISTS ${PROJECT_SOURCE_DIR}/ui/package.json)
  set(page_folder ${CMAKE_BINARY_DIR}/page-dist)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/src/* ${PROJECT_SOURCE_DIR}/ui/public/*)
  set(page_stamp ${CMAKE_BINARY_DIR}/page-dist.stamp)
  add_custom_command(OUTPUT ${page_stamp}
    COMMAND ${CMAKE_COMMAND} -E env MIRVEL_API_HOST=${MIRVEL_API_HOST}
      bash ${PROJECT_SOURCE_DIR}/scripts/build-page.sh ${page_folder}
    COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
    DEPENDS ${page_sources} ${PROJECT_SOURCE_DIR}/ui/index.html ${PROJECT_SOURCE_DIR}/ui/package.json
      ${PROJECT_SOURCE_DIR}/ui/package-lock.json ${PROJECT_SOURCE_DIR}/scripts/build-page.sh
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} COMMENT "Building the page" VERBATIM)
  set(page_deps ${page_stamp})
endif()
