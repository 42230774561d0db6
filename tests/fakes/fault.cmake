# In-process HTTP server that fails on purpose (resets, cut replies, garbage, stalls).
add_library(kf_faultserver STATIC ${CMAKE_CURRENT_LIST_DIR}/FaultServer.cpp)
target_include_directories(kf_faultserver PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kf_faultserver PUBLIC Threads::Threads)
