# Everything here comes from Debian packages installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tidewire_asio INTERFACE)
add_library(tidewire::asio ALIAS tidewire_asio)
# The installed package finds Asio again where it is installed (tidewireConfig.cmake).
target_include_directories(tidewire_asio SYSTEM INTERFACE $<BUILD_INTERFACE:${ASIO_INCLUDE_DIR}>)
target_compile_definitions(tidewire_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tidewire_asio INTERFACE Threads::Threads)

if(TIDEWIRE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TIDEWIRE_BENCH)
  find_package(benchmark REQUIRED)
endif()
