/*
 * Linux backend of the self-signature check; it always succeeds.
 */
#include "platform/self_signature.hpp"

namespace platform {

base::Status check_self_signature() { return {}; }

}  // namespace platform
