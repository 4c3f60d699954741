# The shared-count back ends and their run-time loaders. Only the public
# headers of hiredis and of the NATS C client are needed; the libraries are
# opened with dlopen when the first storage of their kind is built. A missing
# header still builds: that back end then fails at construction with a text
# that says how to get it.
include(CheckIncludeFile)

option(RATEWARDEN_WITH_REDIS "Build the Redis back end when the hiredis headers are found" ON)
option(RATEWARDEN_WITH_NATS "Build the NATS back end when the NATS C client headers are found" ON)

set(RATEWARDEN_HAVE_HIREDIS 0)
if(RATEWARDEN_WITH_REDIS)
  check_include_file("hiredis/hiredis.h" RATEWARDEN_HIREDIS_HEADER)
  if(RATEWARDEN_HIREDIS_HEADER)
    set(RATEWARDEN_HAVE_HIREDIS 1)
  endif()
endif()

set(RATEWARDEN_HAVE_NATS 0)
if(RATEWARDEN_WITH_NATS)
  check_include_file("nats/nats.h" RATEWARDEN_NATS_HEADER)
  if(RATEWARDEN_NATS_HEADER)
    set(RATEWARDEN_HAVE_NATS 1)
  endif()
endif()

if(NOT RATEWARDEN_HAVE_HIREDIS)
  message(STATUS "ratewarden: hiredis/hiredis.h not found; Redis support is left out (install libhiredis-dev, then npm rebuild)")
endif()
if(NOT RATEWARDEN_HAVE_NATS)
  message(STATUS "ratewarden: nats/nats.h not found; NATS support is left out (install libnats-dev, then npm rebuild)")
endif()

file(GLOB RATEWARDEN_STORAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/storage/*.cc)
add_library(ratewarden_storage STATIC ${RATEWARDEN_STORAGE_SOURCES})
set_target_properties(ratewarden_storage PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(ratewarden_storage PUBLIC ${CMAKE_SOURCE_DIR}/src)
# PUBLIC: every file that includes the storage headers must see the same
# class layouts.
target_compile_definitions(ratewarden_storage PUBLIC
  RATEWARDEN_HAVE_HIREDIS=${RATEWARDEN_HAVE_HIREDIS}
  RATEWARDEN_HAVE_NATS=${RATEWARDEN_HAVE_NATS})
target_link_libraries(ratewarden_storage PUBLIC ${CMAKE_DL_LIBS})
