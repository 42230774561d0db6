#pragma once
// A model client whose server and model are always there; a test double
// says only how it answers. Link kf_model.

#include "model/ModelClient.h"

namespace kf::test {

class ReadyModel : public ModelClient {
public:
    Status ensureServer(std::stop_token) override { return okStatus(); }
    Result<bool> hasModel(const std::string&, std::stop_token) override { return true; }
    Status pull(const std::string&, const PullProgress&, std::stop_token) override { return okStatus(); }
    Status warmup(const std::string&, std::stop_token) override { return okStatus(); }
};

}  // namespace kf::test
