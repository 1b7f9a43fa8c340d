# Release archives: `cpack` (or the package step of the windows-x86 and windows-x64 workflows) makes
# Quiven-<version>-win32.zip from the x86 build and Quiven-<version>-win64.zip from the x64 build, and writes each
# archive's line into SHA256SUMS beside it. Beside them comes Quiven-<version>-source.tar.gz, `git archive` of the commit
# the archives are built from (the one BUILD.txt names), listed in the same SHA256SUMS. Where the tree builds the tests, the test kit of the same build comes
# beside it, Quiven-<version>-tests-win32.zip or -win64.zip (cmake/test-kit.cmake), listed in the same SHA256SUMS.
#
# What the archive holds, under one top folder named like the archive; it is for those who ship Quiven.exe with
# their application (how to build Quiven stays in the repository's README):
#   Quiven.exe                     stripped of its symbol table, signed when a certificate is given (below)
#   README.md                      docs/release-readme.md: what Quiven is, how to call it, how to check the archive
#   LICENSE
#   THIRD-PARTY-NOTICES.txt        the licences of the compiler's and MinGW-w64's libraries linked into Quiven.exe
#   docs/quick-start.md            what Quiven does, the smallest launcher, whether the update worked, what goes wrong
#   docs/callers-guide.md          the reference: the instruction file, the road, exit codes, bounds, promises, the kit
#   docs/*.png                     the pictures the guide shows, when the demo has made them
#   samples/Quiven.lst.sample      every line form of the instruction file, with harmless example paths
#   CHANGELOG.md                   what each version changed
#   BUILD.txt                      the commit the archive is built from, the time it carries, the tools
# The sample keeps a name other than "Quiven.lst" and a folder other than Quiven.exe's: unpacking the archive
# and starting Quiven.exe must never find an instruction file that ends processes and replaces files. Two
# independent mistakes are needed before it can act.
#
# Two builds of one commit give the same archive, byte for byte: the executable's header carries no link or strip
# time, and every entry is dated from the commit (SOURCE_DATE_EPOCH, else git), in a fixed order, with fixed
# permissions (cmake/release-epoch.cmake, cmake/release-archive.cmake). A signed archive differs from build to
# build: a signature is made anew each time.
#
# Signing is optional and takes its settings from the environment, so that no key, password or path of one
# ever lands in the repository or the build's cache (see cmake/sign.cmake):
#   QUIVEN_SIGN_PKCS12         a PKCS#12 file (.p12/.pfx) with the code-signing certificate and its key
#   QUIVEN_SIGN_PASSWORD_FILE  a file whose first line is that file's password (optional)

if(NOT WIN32 OR NOT TARGET Quiven)
  return()
endif()

# Only what the user gets: test programs and libraries are built in the same tree but never packaged.
set(QUIVEN_PACKAGE_COMPONENT quiven)
install(TARGETS Quiven RUNTIME DESTINATION . COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/docs/release-readme.md DESTINATION . RENAME README.md
        COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .
        COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/resources/Quiven.lst.sample
        DESTINATION samples COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/docs/quick-start.md ${PROJECT_SOURCE_DIR}/docs/callers-guide.md DESTINATION docs
        COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
foreach(picture notice.png missing-instruction-file.png)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${picture})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/${picture} DESTINATION docs COMPONENT ${QUIVEN_PACKAGE_COMPONENT})
  endif()
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUIVEN_PACKAGE_SYSTEM win64)
else()
  set(QUIVEN_PACKAGE_SYSTEM win32)
endif()

# BUILD.txt, written as the files are staged: the commit the archive is built from, the time it carries, the tools.
math(EXPR QUIVEN_PACKAGE_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
install(CODE "
  set(QUIVEN_RECORD_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QUIVEN_RECORD_VERSION \"${PROJECT_VERSION}\")
  set(QUIVEN_RECORD_SYSTEM \"${QUIVEN_PACKAGE_SYSTEM}\")
  set(QUIVEN_RECORD_BITS \"${QUIVEN_PACKAGE_BITS}\")
  set(QUIVEN_RECORD_COMPILER \"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (MinGW-w64), CMake ${CMAKE_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/build-record.cmake\")"
  COMPONENT ${QUIVEN_PACKAGE_COMPONENT})

set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The one time the release carries, set before anything is staged; the archive made again reproducibly from the
# staged files once CPack has zipped them.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/release-epoch.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/release-archive.cmake)
set(CPACK_QUIVEN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# Debian's own python3 where there is one: its zlib, like the compilers, is part of what makes the bytes.
find_program(QUIVEN_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(QUIVEN_SYSTEM_PYTHON)
  set(CPACK_QUIVEN_PYTHON ${QUIVEN_SYSTEM_PYTHON})
else()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(CPACK_QUIVEN_PYTHON ${Python3_EXECUTABLE})
endif()
set(CPACK_PACKAGE_NAME Quiven)
set(CPACK_PACKAGE_VENDOR Quiven)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME Quiven-${PROJECT_VERSION}-${QUIVEN_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Only the install rules of our component go into the archive, whatever else the tree may install; naming the
# component here is what restricts a single, non-component archive to it.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${QUIVEN_PACKAGE_COMPONENT};/")
# Symbols go at install time, not at link time, so the build tree keeps a program that a debugger can read.
# strip dates the header with SOURCE_DATE_EPOCH, which cmake/release-epoch.cmake sets before staging.
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

# The test kit of the same build (cmake/test-kit.cmake), made beside the release archive where the tree builds the
# tests: Quiven-<version>-tests-win64.zip or -win32.zip, with its line in the same SHA256SUMS.
get_property(QUIVEN_KIT_FILES GLOBAL PROPERTY QUIVEN_KIT_FILES)
set(CPACK_QUIVEN_KIT_FILES "${QUIVEN_KIT_FILES}")
set(CPACK_QUIVEN_KIT_NAME Quiven-${PROJECT_VERSION}-tests-${QUIVEN_PACKAGE_SYSTEM})
set(CPACK_QUIVEN_BINARY_DIR ${CMAKE_BINARY_DIR})
set(CPACK_QUIVEN_STRIP ${CMAKE_STRIP})
# The sources of the commit, beside the archives (cmake/release-archive.cmake).
set(CPACK_QUIVEN_SOURCE_NAME Quiven-${PROJECT_VERSION}-source)

# Signing runs on the staged files, after stripping (stripping a signed file would break its signature) and
# before they are zipped. The script sees only CPACK_* variables.
find_program(QUIVEN_OSSLSIGNCODE osslsigncode)
set(CPACK_QUIVEN_OSSLSIGNCODE "${QUIVEN_OSSLSIGNCODE}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sign.cmake)

include(CPack)
