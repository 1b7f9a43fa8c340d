# Read by cpack before it stages anything (CPACK_PROJECT_CONFIG_FILE, set in cmake/packaging.cmake): the one time
# that the release carries. SOURCE_DATE_EPOCH when the caller sets it, else the time of the commit that is built,
# so that two builds of one commit date everything alike. Set in cpack's environment, it reaches strip too, which
# writes it into the executable's header in place of the current time.

if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(
    COMMAND git -C "${CPACK_QUIVEN_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch
    ERROR_VARIABLE error
    RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR epoch STREQUAL "")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set and the commit's time cannot be read from git "
                        "(${CPACK_QUIVEN_SOURCE_DIR} is not a git checkout?): set SOURCE_DATE_EPOCH. ${error}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970: '$ENV{SOURCE_DATE_EPOCH}'")
endif()
