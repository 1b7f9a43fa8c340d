# Makes the test kit, Quiven-<version>-tests-win64.zip or -win32.zip, in CPACK_PACKAGE_DIRECTORY: included by
# cmake/release-archive.cmake once the release archive's files are staged, so the kit carries the Quiven.exe staged
# there, the one the release ships.
#
# The kit (tests/kit/CMakeLists.txt lists it in kit-files.txt): the build's Windows test programs, their helpers,
# the runner (KitRunner.exe, started by run-tests.cmd), the sample instruction file and a README, each at its place
# below the build's root; files from outside the build tree (the README) at the kit's root. The programs are
# stripped as the release's program is, with the header dated SOURCE_DATE_EPOCH (cmake/release-epoch.cmake), and
# zipped by cmake/reproducible-zip.py: two builds of one commit give the same kit, byte for byte.

set(kit "${CPACK_QUIVEN_KIT_NAME}")
set(staged "${CPACK_TOPLEVEL_DIRECTORY}/${kit}")
file(REMOVE_RECURSE "${staged}")
file(MAKE_DIRECTORY "${staged}")

if(NOT EXISTS "${CPACK_QUIVEN_KIT_FILES}")
  message(FATAL_ERROR "${CPACK_QUIVEN_KIT_FILES} is missing: configure and build the tree before packaging")
endif()
file(STRINGS "${CPACK_QUIVEN_KIT_FILES}" files)
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "The test kit needs ${file}: build everything (cmake --build) before packaging")
  endif()
  string(FIND "${file}" "${CPACK_QUIVEN_BINARY_DIR}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH place "${CPACK_QUIVEN_BINARY_DIR}" "${file}")
  else()
    get_filename_component(place "${file}" NAME)
  endif()
  get_filename_component(folder "${staged}/${place}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${file}" "${staged}/${place}")
  if(place MATCHES "\\.(exe|dll)$")
    # As CPack strips the release's program: the symbol table goes, the header takes SOURCE_DATE_EPOCH.
    execute_process(COMMAND "${CPACK_QUIVEN_STRIP}" "${staged}/${place}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Could not strip ${staged}/${place}")
    endif()
  endif()
endforeach()
file(COPY_FILE "${CPACK_TEMPORARY_DIRECTORY}/Quiven.exe" "${staged}/Quiven.exe")

set(output "${CPACK_PACKAGE_DIRECTORY}/${kit}.zip")
execute_process(
  COMMAND "${CPACK_QUIVEN_PYTHON}" "${CPACK_QUIVEN_SOURCE_DIR}/cmake/reproducible-zip.py" "${output}" "${kit}"
          "${staged}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not make the test kit ${output} from ${staged}")
endif()
message(STATUS "Test kit: ${output}")
