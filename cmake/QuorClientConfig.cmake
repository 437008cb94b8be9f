# find_package(QuorClient): the installed client library. A program links
# QuorClient::QuorAdminClient (the console's SOAP client, which signs in and
# signs each call) or QuorClient::QuorAuthCore (the token handler alone).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(ZLIB)
include(${CMAKE_CURRENT_LIST_DIR}/QuorClientTargets.cmake)
