#include "model/DistillError.h"

namespace kf::DistillError {

Error makeOllamaFailed(const std::string& message) {
    return Error{Error::Kind::distill, ollamaFailed, "Distillation failed: " + message};
}

Error makeOllamaNotFound() {
    return Error{Error::Kind::distill, ollamaNotFound,
                 "The bundled local-model runtime is missing \xE2\x80\x94 re-download the app from "
                 "https://keelfold.app, or install Ollama from https://ollama.com."};
}

Error makeModelStopped(long long unread, long long planned) {
    return Error{Error::Kind::distill, modelStopped,
                 "The local model stopped answering during the build (" + std::to_string(unread) + " of " +
                     std::to_string(planned) + " conversations unread). Your previous profile is kept."};
}

}  // namespace kf::DistillError
