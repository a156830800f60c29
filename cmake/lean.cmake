# Link settings for what ships: the programs and the TLS plugin.
#
# webpull is started for every fetch, so its start-up is its cost. Loading
# the C++ runtime as shared libraries (libstdc++, libgcc_s, with libm behind
# them) cost it more than the rest of a start: about 1,900 relocations and
# a third of its peak memory. Each shipped binary therefore carries the few
# pieces of the runtime it uses, and a device needs no C++ runtime at all.
#
# The TLS plugin, loaded by webpull, needs none of it: its code is built
# without exceptions and type information and linked by the C compiler
# driver (NO_CXX_RUNTIME below), so a process has one copy of the runtime,
# webpull's, and the plugin is its own code beside OpenSSL.
#
# The sanitizer runtimes replace operator new and friends and expect the
# shared C++ runtime, so those builds keep it.
option(STATIC_CXX_RUNTIME "Link the C++ runtime into each shipped binary" ON)
if(SANITIZE OR FUZZ)
  set(STATIC_CXX_RUNTIME OFF)
endif()

# Each routine and object in a section of its own, so that the link keeps
# only what is reached: most of all in the runtime's pieces and the
# header-only HTTP parser, whose objects hold much that goes unused.
add_compile_options(-ffunction-sections -fdata-sections)

# The largest page size the shipped binaries load on. The linker aligns
# each segment for it, in memory and in the file, so on arm64 every binary
# carries up to 64 KiB of padding; a device whose kernel uses 4 KiB pages
# can take 4096 (a binary built so does not load where pages are larger).
# The default is the toolchain's own: Debian's arm64 linker aligns for
# 64 KiB, the amd64 one for 4 KiB.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(max_page_size 65536)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(max_page_size 4096)
else()
  set(max_page_size "")
endif()
set(MAX_PAGE_SIZE "${max_page_size}" CACHE STRING
  "page size the shipped binaries' segments are aligned for (bytes; empty: the linker's default)")

# compile_without_exceptions(target): target's C++ is built without
# exceptions, type information or thread-safe statics, for a program that
# catches nothing and runs one thread. Its code then refers to nothing of
# the runtime's unwinder, personality routine, type information or
# exception allocation, so the link brings none of them (about 35 KB);
# what it allocates it allocates with malloc and checks. PRIVATE: a test
# that links the target keeps its own settings.
function(compile_without_exceptions target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
endfunction()

# ship_lean(target [NO_CXX_RUNTIME]): the link settings of a binary that
# ships. NO_CXX_RUNTIME: code that uses nothing of the C++ runtime (no
# exceptions, type information, operator new or guarded statics; what the
# headers define inline is fine), linked as C, so that any reference to
# the runtime fails the link instead of bringing it in.
function(ship_lean target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CXX_RUNTIME" "" "")
  # --as-needed drops what the compiler driver adds unasked (clang: libm).
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  if(MAX_PAGE_SIZE)
    target_link_options(${target} PRIVATE -Wl,-z,max-page-size=${MAX_PAGE_SIZE})
  endif()
  if(arg_NO_CXX_RUNTIME)
    compile_without_exceptions(${target})
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    if(STATIC_CXX_RUNTIME)
      # The compiler's own helpers, if any, in the file: never libgcc_s.
      target_link_options(${target} PRIVATE -static-libgcc)
    endif()
  elseif(STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    # A terminate handler that aborts without the default one's message,
    # which would bring the runtime's demangler (see the file).
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/abort_on_terminate.cc)
  endif()
endfunction()

# cold_sources(files...): compiled for size (-Os) in every optimised
# build. For what runs once a run or once a URL (setting up, URLs,
# redirects, the request's text): most of a binary's code, and at -O2 or
# -O3 its inlined copies weigh two to four times what they do at -Os, for
# a few hundred instructions a URL. The body's path (the parser, the
# exchange, the loop, the writes) keeps the build's level.
function(cold_sources)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-Os>")
endfunction()
