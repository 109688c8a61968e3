#include "server/impl.hpp"

namespace quorlane::server {

void Server::Impl::registerSettingsRoutes() {}

}  // namespace quorlane::server
