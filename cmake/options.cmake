# One INTERFACE target with the warning, sanitizer and link flags; every target links it PRIVATE.
add_library(tidewire_options INTERFACE)
add_library(tidewire::options ALIAS tidewire_options)

target_compile_options(tidewire_options INTERFACE -Wall -Wextra)
# Every symbol bound at load: the shared-memory child calls into the C library
# before it execs, where a lazy binding would run the dynamic linker's resolver
# (its locks, its writes to the GOT) in the server's memory.
target_link_options(tidewire_options INTERFACE LINKER:-z,now)
if(TIDEWIRE_WERROR)
  target_compile_options(tidewire_options INTERFACE -Werror)
endif()

if(TIDEWIRE_SANITIZE STREQUAL "address,undefined")
  target_compile_options(tidewire_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tidewire_options INTERFACE -fsanitize=address,undefined)
elseif(TIDEWIRE_SANITIZE STREQUAL "thread")
  target_compile_options(tidewire_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tidewire_options INTERFACE -fsanitize=thread)
  # Asio's scheduler uses atomic_thread_fence, which GCC warns TSan cannot see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(tidewire_options INTERFACE -Wno-tsan)
  endif()
elseif(NOT TIDEWIRE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TIDEWIRE_SANITIZE must be empty, address,undefined or thread")
endif()
