#pragma once
#include <string>

#include "support/Result.h"

namespace kf::DistillError {

enum Case { ollamaFailed = 0, ollamaNotFound = 1 };

// "Distillation failed: " + message
Error makeOllamaFailed(const std::string& message);
// The full sentence naming where to get the runtime.
Error makeOllamaNotFound();

}  // namespace kf::DistillError
