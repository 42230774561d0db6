#pragma once
#include <string>

#include "support/Result.h"

namespace kf::DistillError {

enum Case { ollamaFailed = 0, ollamaNotFound = 1, modelStopped = 2 };

// "Distillation failed: " + message
Error makeOllamaFailed(const std::string& message);
// The full sentence naming where to get the runtime.
Error makeOllamaNotFound();
// Too many excerpts went unread for the profile to stand for the history:
// `unread` of `planned` got no answer from the model.
Error makeModelStopped(long long unread, long long planned);

}  // namespace kf::DistillError
