# harness_bench [runs]: 12 generations through llm.generateParallel against the fake server.
add_executable(harness_bench ${CMAKE_CURRENT_LIST_DIR}/harness_bench.cpp)
target_link_libraries(harness_bench PRIVATE kf_harness kf_fakeollama)
# cancel_bench [runs]: time from a stop request to the distiller's return with four slow generations in flight.
add_executable(cancel_bench ${CMAKE_CURRENT_LIST_DIR}/cancel_bench.cpp)
target_link_libraries(cancel_bench PRIVATE kf_harness kf_fakeollama)
# privacy_share [harness.js ...]: the privacy cases each harness holds, by kind.
add_executable(privacy_share ${CMAKE_CURRENT_LIST_DIR}/privacy_share.cpp)
target_link_libraries(privacy_share PRIVATE kf_harnessjs_bare kf_testsupport)
target_compile_definitions(privacy_share PRIVATE KF_HARNESS_JS_PATH="${KF_HARNESS_JS}")
add_dependencies(privacy_share kf_harness_js)
