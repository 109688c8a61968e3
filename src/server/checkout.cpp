#include "server/impl.hpp"

namespace quorlane::server {

void Server::Impl::registerCheckoutRoutes() {}

}  // namespace quorlane::server
