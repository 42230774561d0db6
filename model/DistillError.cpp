/*
 * Builds the three distill-kind errors, each carrying its Case value as the code and a sentence
 * written for the user.
 */
#include "model/DistillError.h"

namespace kf::DistillError {

Error makeOllamaFailed(const std::string& message) {
    return Error{Error::Kind::distill, ollamaFailed, "Distillation failed: " + message};
}

Error makeOllamaNotFound() {
    return Error{Error::Kind::distill, ollamaNotFound,
                 "Keelfold needs Ollama to run the local model, and it is not installed \xE2\x80\x94 install it from "
                 "https://ollama.com, then try again."};
}

// Both counts appear in decimal, such as "(12 of 40 excerpts of your messages unread)".
Error makeModelStopped(long long unread, long long planned) {
    return Error{Error::Kind::distill, modelStopped,
                 "The local model stopped answering during the build (" + std::to_string(unread) + " of " +
                     std::to_string(planned) + " excerpts of your messages unread). Your previous profile is kept."};
}

}  // namespace kf::DistillError
