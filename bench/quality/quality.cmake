# kf-quality-score: the planted-fact benchmark's scorer (bench/quality/run.sh runs it).
include(${CMAKE_CURRENT_LIST_DIR}/score.cmake)
add_executable(kf-quality-score ${CMAKE_CURRENT_LIST_DIR}/kf_quality_score.cpp)
target_link_libraries(kf-quality-score PRIVATE kf_qualityscore kf_promptreader)
