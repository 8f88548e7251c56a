# The makers' release key. Every executable the service installs must carry a signature that this
# public key confirms. Packaging sets MIRVEL_RELEASE_PUBLIC_KEY to the makers' key (64 hex digits)
# and signs with mirvel-sign; the private key never enters the tree. Only when asked for with
# MIRVEL_DEV_RELEASE_KEY (the presets for tests, benchmarks and local runs) is a development key
# pair made in the build folder, whose private half the tests sign with: anyone who can read that
# folder can sign for such programs, so they say so in --version and their log.
set(MIRVEL_RELEASE_PUBLIC_KEY "" CACHE STRING "Ed25519 release public key, 64 hex digits")
option(MIRVEL_DEV_RELEASE_KEY "Trust a development key made in the build folder (never for distribution)" OFF)

set(MIRVEL_DEV_SIGNING_KEY "")
if(MIRVEL_DEV_RELEASE_KEY AND NOT MIRVEL_RELEASE_PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "MIRVEL_RELEASE_PUBLIC_KEY and MIRVEL_DEV_RELEASE_KEY=ON exclude each other: "
                      "set the makers' key for a build to hand out, or the development key for tests")
elseif(MIRVEL_DEV_RELEASE_KEY)
  set(dev_dir ${CMAKE_BINARY_DIR}/release-key)
  set(dev_private ${dev_dir}/private.pem)
  find_program(MIRVEL_OPENSSL_TOOL openssl REQUIRED)
  if(NOT EXISTS ${dev_private})
    file(MAKE_DIRECTORY ${dev_dir})
    file(CHMOD ${dev_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${MIRVEL_OPENSSL_TOOL} genpkey -algorithm ed25519 -out ${dev_private}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make the development release key: openssl genpkey failed")
    endif()
  endif()
  execute_process(COMMAND ${MIRVEL_OPENSSL_TOOL} pkey -in ${dev_private} -pubout -outform DER
                          -out ${dev_dir}/public.der
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not read the development release key ${dev_private}")
  endif()
  # The DER form is a fixed 12-byte prefix followed by the 32 raw key bytes.
  file(READ ${dev_dir}/public.der der HEX)
  string(SUBSTRING "${der}" 24 64 MIRVEL_RELEASE_KEY_HEX)
  set(MIRVEL_DEV_SIGNING_KEY ${dev_private})
  message(STATUS "Release key: a development key in ${dev_dir}; these programs are not for distribution")
elseif(MIRVEL_RELEASE_PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "No release key. Set MIRVEL_RELEASE_PUBLIC_KEY to the makers' Ed25519 public key "
                      "(64 hex digits) for programs to hand out, or configure with -DMIRVEL_DEV_RELEASE_KEY=ON "
                      "(as the asan, dev, fuzz and bench presets do) for a development key made in the build "
                      "folder.")
else()
  set(MIRVEL_RELEASE_KEY_HEX "${MIRVEL_RELEASE_PUBLIC_KEY}")
endif()
if(NOT MIRVEL_RELEASE_KEY_HEX MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "MIRVEL_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${MIRVEL_RELEASE_KEY_HEX}" key_len)
if(NOT key_len EQUAL 64)
  message(FATAL_ERROR "MIRVEL_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
# Only the one encoding of a point of the prime-order subgroup: under another key (of small order,
# or written with y not below p) blocks can be forged without the private key.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_release_key.py ${MIRVEL_RELEASE_KEY_HEX}
                RESULT_VARIABLE key_rc OUTPUT_VARIABLE key_refusal OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT key_rc EQUAL 0)
  message(FATAL_ERROR "MIRVEL_RELEASE_PUBLIC_KEY is no sound Ed25519 public key: ${key_refusal}")
endif()
