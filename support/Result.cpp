/*
 * Makes Error values for errno failures, putting what failed before strerror's wording, and for
 * requested stops.
 */
#include "support/Result.h"

#include <cstring>

namespace kf {

Error systemError(int errnoValue, const std::string& what) {
    std::string text = what.empty() ? std::string() : what + ": ";
    text += std::strerror(errnoValue);
    return Error{Error::Kind::system, errnoValue, text};
}

Error cancelledError() { return Error{Error::Kind::cancelled, 0, "The build was stopped."}; }

}  // namespace kf
