# The libraries of the Windows build, cross-built by scripts/windows-deps.sh
# into TOLVANE_WINDOWS_PREFIX as static libraries, under the target names the
# modules link on Linux, so that the modules' own lists stay the same.
set(prefix ${TOLVANE_WINDOWS_PREFIX})
if(NOT prefix OR NOT EXISTS ${prefix}/include)
  message(FATAL_ERROR "The Windows build needs its libraries: run `make windows`")
endif()

# One program that needs no DLL beside it: the C and C++ runtimes and the
# thread library go into the .exe.
add_link_options(-static -static-libgcc -static-libstdc++)
# GCC 12's <typeinfo> defines type_info::operator== inline for C++23 while the
# static libstdc++ still carries its out-of-line copy (GCC bug 110572): the
# two are the same function, and the linker is told to keep the first.
add_link_options(-Wl,--allow-multiple-definition)
# Windows 10 and later: the APIs for final path names, known folders and the
# file information classes of POSIX-style renames.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Big test programs exceed the object format's section limit.
add_compile_options(-Wa,-mbig-obj)

function(tolvane_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
endfunction()

# Every module precompiles the JSON header, whether it links JSON or not.
include_directories(SYSTEM ${prefix}/include)
tolvane_header_target(nlohmann_json::nlohmann_json)
tolvane_header_target(tomlplusplus::tomlplusplus)

find_package(GTest REQUIRED CONFIG)
find_package(pugixml REQUIRED CONFIG)

set(OPENSSL_ROOT_DIR ${prefix})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
# Static OpenSSL on Windows uses the socket library and the system's
# cryptography and certificate APIs.
foreach(t OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)
endforeach()

set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a)
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include)
find_package(ZLIB REQUIRED)

# ICU's common library with the stub data library: the root locale's case
# mapping, the only part used, is compiled into the common library.
add_library(ICU::uc STATIC IMPORTED GLOBAL)
set_target_properties(ICU::uc PROPERTIES
  IMPORTED_LOCATION ${prefix}/lib/libsicuuc.a
  INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "${prefix}/lib/libsicudt.a;advapi32")

find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED CONFIG)

find_package(libzip REQUIRED CONFIG)
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBZIP PROPERTIES INTERFACE_LINK_LIBRARIES "libzip::zip;ZLIB::ZLIB;bcrypt")

find_package(PNG REQUIRED)

# cpp-httplib as the single header, with TLS (OpenSSL) and gzip; the Linux
# build's Debian library also carries brotli, which no client of ours sends.
add_library(tolvane-httplib INTERFACE)
target_include_directories(tolvane-httplib INTERFACE ${prefix}/include)
target_compile_definitions(tolvane-httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(tolvane-httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32)
foreach(name HTTPLIB BRIDGE_STANDIN_HTTPLIB PARTS_WEB_HTTPLIB)
  add_library(PkgConfig::${name} ALIAS tolvane-httplib)
endforeach()
set(CORE_HTTPLIB_LINK_LIBRARIES tolvane-httplib)
set(CORE_HTTPLIB_CFLAGS_OTHER "")
set(HTTPLIB_FOUND TRUE)

# protoc is the build machine's (the same release as the library).
find_package(Protobuf REQUIRED)
find_package(nng REQUIRED CONFIG)

# The unit tests and programs run under Wine.
find_program(TOLVANE_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_WINE})
