#include "storage/schema.h"

namespace lunaro {

std::span<const Migration> identity_migrations() { return {}; }

}  // namespace lunaro
