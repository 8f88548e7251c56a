# The makers' release key. Every executable the service installs must carry a signature that this
# public key confirms. Packaging sets MIRVEL_RELEASE_PUBLIC_KEY to the makers' key (64 hex digits)
# and signs with mirvel-sign; the private key never enters the tree. Left empty, a development key
# pair is made in the build folder at configure time, and the tests sign with its private half.
set(MIRVEL_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Ed25519 release public key, 64 hex digits; empty for a development key made in the build folder")

set(MIRVEL_DEV_SIGNING_KEY "")
if(MIRVEL_RELEASE_PUBLIC_KEY STREQUAL "")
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
