#include "api/records_api.h"

namespace lunaro {

void mount_records_api(httplib::Server&, Database&, const Authenticate&, const Clock&) {}

}  // namespace lunaro
