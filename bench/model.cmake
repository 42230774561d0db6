# generate_bench [calls]: per-call overhead of a generation against the fake server.
add_executable(generate_bench ${CMAKE_CURRENT_LIST_DIR}/generate_bench.cpp)
target_link_libraries(generate_bench PRIVATE kf_model kf_fakeollama)
