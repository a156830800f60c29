# SOURCE_DATE_EPOCH stands for the time of everything the build ships: the
# manual pages' date, the changelog's, the packages' file times. It is the
# date of the newest entry of packaging/changelog.in, as Debian takes it
# from debian/changelog, unless the environment gives one: a release tarball
# without git history builds the same bytes as the repository it came from.
# Sets SOURCE_DATE_EPOCH (also in the environment, where string(TIMESTAMP)
# reads it) and PACKAGE_DATE (YYYY-MM-DD).
include_guard(GLOBAL)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(changelog ${PROJECT_SOURCE_DIR}/packaging/changelog.in)
  file(STRINGS ${changelog} trailer REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*  " "" entry_date "${trailer}")
  execute_process(COMMAND date -u -d "${entry_date}" +%s
    OUTPUT_VARIABLE SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
  if(NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "packaging/changelog.in: no date in the newest entry's line "
      "\"${trailer}\"")
  endif()
  # The packages' times are clamped to it: a date to come would leave the
  # files' own times in them.
  string(TIMESTAMP now "%s" UTC)
  if(SOURCE_DATE_EPOCH GREATER now)
    message(FATAL_ERROR "packaging/changelog.in: the newest entry is dated in the future "
      "(${entry_date})")
  endif()
endif()
if(NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${SOURCE_DATE_EPOCH}")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
set(SOURCE_DATE_EPOCH ${SOURCE_DATE_EPOCH} CACHE INTERNAL "")
string(TIMESTAMP PACKAGE_DATE "%Y-%m-%d" UTC)
set(PACKAGE_DATE ${PACKAGE_DATE} CACHE INTERNAL "")
