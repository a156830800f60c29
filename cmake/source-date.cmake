# SOURCE_DATE_EPOCH stands for the time of everything the build ships: the
# manual pages' date, the changelog's, the packages' file times. It is the
# last commit's time unless the environment gives one, so two builds of one
# commit give the same bytes. Sets SOURCE_DATE_EPOCH (also in the
# environment, where string(TIMESTAMP) reads it) and PACKAGE_DATE (YYYY-MM-DD).
include_guard(GLOBAL)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT SOURCE_DATE_EPOCH)
    # A copy without its history: the changelog's own time.
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/packaging/changelog.in SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
if(NOT SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${SOURCE_DATE_EPOCH}")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
set(SOURCE_DATE_EPOCH ${SOURCE_DATE_EPOCH} CACHE INTERNAL "")
string(TIMESTAMP PACKAGE_DATE "%Y-%m-%d" UTC)
set(PACKAGE_DATE ${PACKAGE_DATE} CACHE INTERNAL "")
