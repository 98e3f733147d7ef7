# The dynamic loader maps and binds every shared library that an executable names before main
# runs: in every command, the push hook and every job. Each small library added a few per cent
# to a start, so where Debian ships a static archive of one (RE2, libxcrypt) it is linked in
# instead, and fmt's compiled part is built from its implementation header (stavelin_fmt, which
# every package links through base in place of fmt::fmt). The libraries that the HTTP server library itself loads (the C++ library, OpenSSL,
# zlib, brotli) stay shared: a second, static copy would only add to the process.
option(STAVELIN_STATIC_LIBS "link RE2, libxcrypt and fmt into the executables rather than load them" ON)
if(STAVELIN_STATIC_LIBS)
  find_library(STAVELIN_RE2_STATIC NAMES libre2.a)
  if(STAVELIN_RE2_STATIC)
    set_property(TARGET PkgConfig::RE2 PROPERTY INTERFACE_LINK_LIBRARIES
                 ${STAVELIN_RE2_STATIC} Threads::Threads)
  endif()
  find_library(STAVELIN_XCRYPT_STATIC NAMES libcrypt.a)
  if(STAVELIN_XCRYPT_STATIC)
    set_property(TARGET PkgConfig::XCRYPT PROPERTY INTERFACE_LINK_LIBRARIES ${STAVELIN_XCRYPT_STATIC})
  endif()
endif()
if(STAVELIN_STATIC_LIBS)
  add_library(stavelin_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt.cpp)
  target_include_directories(stavelin_fmt PUBLIC
                             $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(stavelin_fmt PUBLIC
                             $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
else()
  add_library(stavelin_fmt INTERFACE)
  target_link_libraries(stavelin_fmt INTERFACE fmt::fmt)
endif()
