# Run at staging time (install(CODE), from cmake/packaging.cmake): writes BUILD.txt at the top of the release
# archive, which names the commit the archive is built from, whether the tree had changes of its own, the time it
# carries, and the tools. Everything in it is of the commit and the tools, nothing of the build's moment or place,
# so two builds of one commit write the same record. Needs QUIVEN_RECORD_* set by the caller.

execute_process(
  COMMAND git -C "${QUIVEN_RECORD_SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit
  RESULT_VARIABLE result
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT result EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown (the sources were not a git checkout)")
  set(changes "")
else()
  # Changes to tracked files only: a build folder or a download left in the tree changes nothing that is built.
  execute_process(
    COMMAND git -C "${QUIVEN_RECORD_SOURCE_DIR}" status --porcelain --untracked-files=no
    OUTPUT_VARIABLE changed
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(changed STREQUAL "")
    set(changes "no changes of its own")
  else()
    set(changes "WITH CHANGES NOT IN THAT COMMIT (not a release build)")
  endif()
endif()
# SOURCE_DATE_EPOCH, set by cmake/release-epoch.cmake before staging: the commit's time.
string(TIMESTAMP dated "%Y-%m-%d %H:%M:%S UTC" UTC)

file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/BUILD.txt"
"Quiven ${QUIVEN_RECORD_VERSION}, ${QUIVEN_RECORD_SYSTEM} (${QUIVEN_RECORD_BITS}-bit Quiven.exe)
Built from commit ${commit}, ${changes}
Dated ${dated} (the commit's time; every file of the archive carries it)
Compiler ${QUIVEN_RECORD_COMPILER}
The changes of each version are in CHANGELOG.md. To rebuild this archive, check out that commit and follow its
README.md (two builds of one commit with the same tools give the same bytes, unless the archive is signed).
")
