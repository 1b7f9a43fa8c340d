# Makes the release archive reproducible, makes the test kit beside it, and writes both checksums: run by cpack
# (CPACK_POST_BUILD_SCRIPTS, set in cmake/packaging.cmake) once the files are staged, stripped and signed and
# CPack's ZIP generator has zipped them. That zip takes its order from the install rules, the folders' permissions
# from the umask, and adds owner and time fields; so the archive is made again from the same staged files by
# cmake/reproducible-zip.py, before cpack copies it out.
# SHA256SUMS beside the archives gets each archive's line and keeps the lines of the other archives already
# there: packaging both builds into one folder gives one SHA256SUMS for both.
# Beside them it puts the sources of the commit the archives are built from, Quiven-<version>-source.tar.gz: `git
# archive` of that commit, whose entries all carry the commit's time and whose gzip header carries none, so that
# every build of one commit with the same git gives the same bytes (both builds write the same file and line).

# Puts the line of `archive` (a file in CPACK_PACKAGE_DIRECTORY or about to be copied there) into SHA256SUMS.
function(quiven_write_checksum archive)
  get_filename_component(archive_name "${archive}" NAME)
  # The format sha256sum writes and `sha256sum -c` reads: the hash, two blanks, the file name; sorted by name.
  file(SHA256 "${archive}" hash)
  set(entries "${archive_name}|${hash}")
  set(sums "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
  if(EXISTS "${sums}")
    file(STRINGS "${sums}" previous)
    foreach(line IN LISTS previous)
      if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
        message(FATAL_ERROR "${sums}: not a line of sha256sum: ${line}")
      endif()
      if(NOT CMAKE_MATCH_2 STREQUAL archive_name)
        list(APPEND entries "${CMAKE_MATCH_2}|${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  list(SORT entries COMPARE STRING)
  set(lines)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^(.+)\\|([0-9a-f]+)$" "\\2  \\1" line "${entry}")
    list(APPEND lines "${line}")
  endforeach()
  list(JOIN lines "\n" text)
  file(WRITE "${sums}.partial" "${text}\n")
  file(RENAME "${sums}.partial" "${sums}")
endfunction()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(archive_name "${archive}" NAME)
  if(NOT archive_name STREQUAL "${CPACK_PACKAGE_FILE_NAME}.zip")
    message(FATAL_ERROR "Not the release archive: ${archive}")
  endif()
  execute_process(
    COMMAND "${CPACK_QUIVEN_PYTHON}" "${CPACK_QUIVEN_SOURCE_DIR}/cmake/reproducible-zip.py"
            "${archive}" "${CPACK_PACKAGE_FILE_NAME}" "${CPACK_TEMPORARY_DIRECTORY}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Could not make ${archive_name} again from ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
  quiven_write_checksum("${archive}")
endforeach()

# The test kit of the same build, with the Quiven.exe just staged for the release archive (stripped, and signed
# when a certificate was given): byte for byte the one the release ships.
if(NOT CPACK_QUIVEN_KIT_FILES STREQUAL "")
  include("${CPACK_QUIVEN_SOURCE_DIR}/cmake/test-kit.cmake")
  quiven_write_checksum("${CPACK_PACKAGE_DIRECTORY}/${CPACK_QUIVEN_KIT_NAME}.zip")
endif()

# The sources of the commit that BUILD.txt names: the committed tree, whatever the working tree holds besides.
execute_process(
  COMMAND git -C "${CPACK_QUIVEN_SOURCE_DIR}" archive --format=tar.gz "--prefix=${CPACK_QUIVEN_SOURCE_NAME}/"
          -o "${CPACK_PACKAGE_DIRECTORY}/${CPACK_QUIVEN_SOURCE_NAME}.tar.gz.partial" HEAD
  RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not archive the sources of ${CPACK_QUIVEN_SOURCE_DIR} (not a git checkout?): ${error}")
endif()
file(RENAME "${CPACK_PACKAGE_DIRECTORY}/${CPACK_QUIVEN_SOURCE_NAME}.tar.gz.partial"
     "${CPACK_PACKAGE_DIRECTORY}/${CPACK_QUIVEN_SOURCE_NAME}.tar.gz")
quiven_write_checksum("${CPACK_PACKAGE_DIRECTORY}/${CPACK_QUIVEN_SOURCE_NAME}.tar.gz")
