# In-process fake web service (cpp-httplib) for the sourcing and publishing tests.
add_library(kf_fakeservice STATIC ${CMAKE_CURRENT_LIST_DIR}/FakeService.cpp)
target_include_directories(kf_fakeservice PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kf_fakeservice PUBLIC PkgConfig::HTTPLIB Threads::Threads)
