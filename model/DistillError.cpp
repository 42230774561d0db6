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

}  // namespace kf::DistillError
