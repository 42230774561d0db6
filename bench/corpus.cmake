# corpus_bench <chat.db> [runs]: corpus statistics and harness views over a real database.
add_executable(corpus_bench ${CMAKE_CURRENT_SOURCE_DIR}/corpus_bench.cpp)
target_link_libraries(corpus_bench PRIVATE kf_corpus kf_messages)
