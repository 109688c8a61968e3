#include "server/impl.hpp"

namespace quorlane::server {

void Server::Impl::registerFileRoutes() {}

}  // namespace quorlane::server
