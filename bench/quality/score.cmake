# The scorer of the planted-fact benchmark. Tests (every build) and the
# benchmark (plain builds) both include this; the first defines it.
if(NOT TARGET kf_qualityscore)
  add_library(kf_qualityscore STATIC ${CMAKE_CURRENT_LIST_DIR}/QualityScore.cpp)
  target_include_directories(kf_qualityscore PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(kf_qualityscore PUBLIC nlohmann_json::nlohmann_json ICU::uc)
endif()
