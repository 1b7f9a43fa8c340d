# Authenticode signing of the executables in a release archive, with osslsigncode.
#
# Run by CPack on the staged files (CPACK_PRE_BUILD_SCRIPTS, set in cmake/packaging.cmake), or by hand:
#   cmake -DQUIVEN_SIGN_FILES="a.exe;b.exe" [-DQUIVEN_OSSLSIGNCODE=/path/osslsigncode] -P cmake/sign.cmake
#
# Settings come only from the environment, never from the repository or the build's cache:
#   QUIVEN_SIGN_PKCS12         a PKCS#12 file with the code-signing certificate (and its chain) and the key
#   QUIVEN_SIGN_PASSWORD_FILE  a file whose first line is the PKCS#12 password; unset for a file without one
# Without QUIVEN_SIGN_PKCS12 nothing is signed. When it is set, a file that cannot be signed stops the package:
# an archive that was meant to be signed must never go out unsigned by accident.
#
# No time stamp is asked for: that needs a time-stamping server on the network. Without one the signature is
# valid only while the certificate is.

set(pkcs12 "$ENV{QUIVEN_SIGN_PKCS12}")
set(password_file "$ENV{QUIVEN_SIGN_PASSWORD_FILE}")

if(DEFINED CPACK_TEMPORARY_INSTALL_DIRECTORY)
  file(GLOB_RECURSE QUIVEN_SIGN_FILES LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
  set(QUIVEN_OSSLSIGNCODE "${CPACK_QUIVEN_OSSLSIGNCODE}")
endif()

if(pkcs12 STREQUAL "")
  if(QUIVEN_SIGN_FILES)
    message(STATUS "Not signed (QUIVEN_SIGN_PKCS12 is not set): ${QUIVEN_SIGN_FILES}")
  endif()
  return()
endif()

if(NOT EXISTS "${pkcs12}")
  message(FATAL_ERROR "QUIVEN_SIGN_PKCS12 names a file that does not exist: ${pkcs12}")
endif()
if(NOT password_file STREQUAL "" AND NOT EXISTS "${password_file}")
  message(FATAL_ERROR "QUIVEN_SIGN_PASSWORD_FILE names a file that does not exist: ${password_file}")
endif()
if(NOT QUIVEN_OSSLSIGNCODE)
  find_program(QUIVEN_OSSLSIGNCODE osslsigncode)
endif()
if(NOT QUIVEN_OSSLSIGNCODE)
  message(FATAL_ERROR "Signing was asked for (QUIVEN_SIGN_PKCS12) but osslsigncode is not installed")
endif()
if(NOT QUIVEN_SIGN_FILES)
  message(FATAL_ERROR "Signing was asked for but there is no executable to sign")
endif()

set(password_args)
if(NOT password_file STREQUAL "")
  set(password_args -readpass "${password_file}")
endif()

foreach(file IN LISTS QUIVEN_SIGN_FILES)
  # osslsigncode writes a new file; it replaces the unsigned one only once it is complete.
  set(signed "${file}.signed")
  file(REMOVE "${signed}")
  execute_process(
    COMMAND "${QUIVEN_OSSLSIGNCODE}" sign -pkcs12 "${pkcs12}" ${password_args} -h sha256 -n Quiven
            -in "${file}" -out "${signed}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT result EQUAL 0 OR NOT EXISTS "${signed}")
    file(REMOVE "${signed}")
    message(FATAL_ERROR "Could not sign ${file}:\n${output}")
  endif()
  file(RENAME "${signed}" "${file}")
  message(STATUS "Signed ${file}")
endforeach()
